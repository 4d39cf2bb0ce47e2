#pragma once

#include "internal/platform/embed/embed.h"

// The legal documents, embedded: "TERMS.md" (the user agreement),
// "PRIVACY.md" (the privacy policy) and "CONSENT.md" (the consent to the
// processing of personal data). Read-only for the life of the process.
namespace hollowmark::docs {

const platform::embed::Bundle& FS();

}  // namespace hollowmark::docs
