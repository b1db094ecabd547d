// The input-attribute keys pages, cells and the dialog exchange. Each key's text equals its
// name. Values: see the comment beside each key.
#pragma once

#include "support/common/page_input_keys.h"
#include "support/errors/qv_error.h"

namespace kova::ui {

// The page-input keys (keyInputAttribute..., "certificateRef", ...): the one list.
using namespace kova::pageinput;


// The standard error keys a banner or dialog message carries (an error's user information).
inline constexpr const char *NSLocalizedDescriptionKey = kova::kLocalizedDescriptionKey;
inline constexpr const char *NSLocalizedRecoverySuggestionErrorKey = kova::kLocalizedRecoverySuggestionErrorKey;
inline constexpr const char *NSLocalizedFailureReasonKey = kova::kLocalizedFailureReasonKey;

// Page-specific keys.
inline constexpr const char *kAcceptBlockKey = "acceptBlock"; // AcceptBlock (privacy page)

} // namespace kova::ui
