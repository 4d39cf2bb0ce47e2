#pragma once

#include <functional>
#include <map>
#include <string>

#include "internal/modules/processor_jwt/processor_jwt.h"
#include "internal/platform/rpc/interceptor.h"

namespace hollowmark::processor_jwt {

// Full method name -> public flag. A call is public when its name is present
// with the flag set.
using PublicMethods = std::map<std::string, bool, std::less<>>;

// Lets public calls through untouched (no metadata read, no claims stored) and
// demands a valid bearer token in "authorization" from every other call; its
// JWTClaims reach the handler under kClaimsKey. Refusals are UNAUTHENTICATED.
// Borrows `processorJWT`, which must outlive the interceptor. Safe for
// concurrent calls.
platform::rpc::UnaryInterceptor NewAuthorizationInterceptor(PublicMethods publicMethods,
                                                            const IProcessorJWT& processorJWT);

}  // namespace hollowmark::processor_jwt
