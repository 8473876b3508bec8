// The text that marks a failure as a lost commit's. A statement that carries a commit (a COMMIT,
// or a write the server commits by itself) and fails because the session ended without the
// server's answer may still have been committed: the server can commit and lose the reply. That
// failure, and any failure after a commit was answered, is the commit's: its back-end text reads
// "commit: {step}: {detail}; the write may be stored", so a caller looks before sending again.
// Every other back-end failure of a write stored nothing.
//
// Thread-safety: pure functions over values.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace rodad::errors {

inline constexpr std::string_view LOST_COMMIT_PREFIX = "commit: ";
inline constexpr std::string_view LOST_COMMIT_SUFFIX = "; the write may be stored";

// A detail the store already marked as a lost commit's ("commit: {detail}; the write may be
// stored", store/commit_outcome.h) without the mark, so a step that names the commit itself
// says it once.
inline std::string_view unmarked_commit_detail(std::string_view detail) {
  if (!detail.ends_with(LOST_COMMIT_SUFFIX)) return detail;
  detail.remove_suffix(LOST_COMMIT_SUFFIX.size());
  if (detail.starts_with(LOST_COMMIT_PREFIX)) detail.remove_prefix(LOST_COMMIT_PREFIX.size());
  return detail;
}

inline std::string lost_commit_text(std::string_view step, std::string_view detail) {
  detail = unmarked_commit_detail(detail);
  std::string text;
  text.reserve(LOST_COMMIT_PREFIX.size() + step.size() + 2 + detail.size() + LOST_COMMIT_SUFFIX.size());
  text.append(LOST_COMMIT_PREFIX).append(step).append(": ").append(detail).append(LOST_COMMIT_SUFFIX);
  return text;
}

// A failure after the commit was answered (a read-back, a follow-up step): the write is stored.
// `message` is the failing step's whole text, whose own "backend: " is dropped.
inline std::string after_commit_text(std::string_view step, std::string_view message) {
  constexpr std::string_view backend = "backend: ";
  if (message.starts_with(backend)) message.remove_prefix(backend.size());
  return lost_commit_text(step, message);
}

// The lost commit's own text within an error's whole text (behind the domain's "backend: "), if
// the text is one. The answer views `text`: an error's `message()` is a new string each call, so
// it is named before it is asked, else the view outlives it (the overload below refuses that).
inline std::optional<std::string_view> lost_commit_of(std::string_view text) {
  if (!text.ends_with(LOST_COMMIT_SUFFIX)) return std::nullopt;
  const auto at = text.find(LOST_COMMIT_PREFIX);
  if (at == std::string_view::npos) return std::nullopt;
  return text.substr(at);
}
std::optional<std::string_view> lost_commit_of(std::string&& text) = delete;

// Whether an error's whole text is a lost commit's (no view kept).
inline bool names_lost_commit(std::string_view text) { return lost_commit_of(text).has_value(); }

// A pass that carries on past an item's failure counts it failed, yet an item whose commit went
// unanswered may be stored: the pass keeps the first such failure (`message`, an error's whole
// text), named by the item's `step`, and answers it once it is done instead of its counts.
inline void keep_first_lost_commit(std::optional<std::string>& kept, std::string_view step, std::string_view message) {
  if (kept) return;
  if (const auto lost = lost_commit_of(message)) kept = lost_commit_text(step, *lost);
}

}  // namespace rodad::errors
