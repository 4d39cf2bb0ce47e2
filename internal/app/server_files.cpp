// File upload and download.
#include "internal/app/server.h"

namespace hollowmark::app {

// Not built yet: these answer UNIMPLEMENTED until their handlers arrive.

HM_PENDING(UploadFile, UploadFileReq, UploadFileRsp)
HM_PENDING(DownloadFile, DownloadFileReq, HttpBody)

}  // namespace hollowmark::app
