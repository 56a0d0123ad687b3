/*
 * Builds the text an agent gets for one stage of a task, in the implementation or the review form
 * by the attempt's `reviewing` flag, and the title of its chat thread. Text taken from the task
 * goes through one control-character filter first; the fixed lines and the task id are appended as
 * they stand.
 */
#include "tasks/runtime/task_prompt.hpp"

#include "libs/core/text/unicode.hpp"

namespace vz::tasks::runtime {

namespace {

enum class Kept : bool { None, LineBreaks };

std::string replace_controls(std::string_view text, Kept kept) {
  std::string out;
  out.reserve(text.size());
  core::for_each_scalar(text, [&](char32_t scalar) {
    const bool line_break = scalar == U'\t' || scalar == U'\n' || scalar == U'\r';
    const bool keep = kept == Kept::LineBreaks && line_break;
    // A control of one byte becomes U+FFFD, three bytes in UTF-8, so the result can outgrow the
    // reserved size.
    core::append_utf8(out, core::is_control(scalar) && !keep ? core::kReplacementCharacter : scalar);
  });
  return out;
}

}  // namespace

std::string replace_prompt_controls(std::string_view text) { return replace_controls(text, Kept::LineBreaks); }

std::string task_stage_prompt(const execution::TaskExecution& attempt) {
  const std::string request = replace_prompt_controls(attempt.request);
  std::string prompt;
  if (!attempt.reviewing) {
    prompt.reserve(kImplementationOpening.size() + request.size() + kTaskFinishText.size() + 2);
    prompt.append(kImplementationOpening).append("\n").append(request).append("\n").append(kTaskFinishText);
    return prompt;
  }
  const std::string report = replace_prompt_controls(attempt.implementation_reply);
  prompt.append(kReviewOpening).append("\n");
  prompt.append(kReviewTaskLabel).append(request).append("\n");
  prompt.append(kImplementationReportLabel).append("\n");
  prompt.append(report).append("\n").append(kTaskFinishText);
  return prompt;
}

std::string task_thread_title(const execution::TaskExecution& attempt) {
  std::string title = attempt.task_id;
  title.append(" \u00b7 ");
  if (attempt.reviewing) return title.append("Review");
  // Clipped before filtering: the filter puts out one scalar for each it reads, so the limit still
  // holds.
  return title.append(replace_controls(core::clip_scalars(attempt.title, kThreadTitleTaskCharacters), Kept::None));
}

}  // namespace vz::tasks::runtime
