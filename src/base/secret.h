#pragma once
// Comparisons of secrets (tokens, proofs) whose timing tells a caller nothing of how much of a
// guess was right.

#include <string_view>

namespace tarn {

// Equal contents, compared in a time that depends only on the lengths.
bool constantTimeEqual(std::string_view given, std::string_view expected);

}  // namespace tarn
