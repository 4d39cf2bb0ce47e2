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

// Never a failure: a file that cannot be read is an empty body.
grpc::Status server::DownloadFile(platform::Context& ctx, const Call&, const msg::DownloadFileReq& request,
                                  msg::HttpBody& response) {
  auto file = fileService_->DownloadFile(ctx, request.filename());
  if (!file) return grpc::Status::OK;
  response.set_content_type(std::move(file->Mime));
  response.set_data(std::move(file->Data));
  return grpc::Status::OK;
}

}  // namespace hollowmark::app
