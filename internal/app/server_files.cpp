// File upload and download.
#include "internal/app/server.h"

namespace hollowmark::app {

grpc::Status server::UploadFile(platform::Context& ctx, const Call&, const msg::UploadFileReq& request,
                                msg::UploadFileRsp& response) {
  auto name = fileService_->UploadFile(ctx, {.Name = request.filename(), .Data = request.data()});
  if (!name) return ServiceError(response, name.error());
  response.set_filename(*name);
  return grpc::Status::OK;
}

// A file that cannot be read is an empty body, as a missing one is; only a
// store that is down for now answers UNAVAILABLE, so that nobody keeps the
// empty answer for the picture.
grpc::Status server::DownloadFile(platform::Context& ctx, const Call&, const msg::DownloadFileReq& request,
                                  msg::HttpBody& response) {
  auto file = fileService_->DownloadFile(ctx, request.filename());
  if (!file && platform::errors::Is(file.error(), file_storage::ErrStorageUnavailable)) {
    return grpc::Status(grpc::StatusCode::UNAVAILABLE, file_storage::ErrStorageUnavailable.Message());
  }
  if (!file) return grpc::Status::OK;
  response.set_content_type(std::move(file->Mime));
  response.set_data(std::move(file->Data));
  return grpc::Status::OK;
}

}  // namespace hollowmark::app
