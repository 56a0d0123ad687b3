/*
 * Chooses a reader and a parser for each usage source and brings their results into one
 * ParsedUsageFile. Line logs stream through a parser object that acts as the reader's sink, while
 * documents are loaded whole and handed over as text. An OpenCode path goes to the database reader
 * or the document reader according to its name. Flags and byte counts come from the reading step
 * and are kept even when no days result.
 */
#include "agents/usage/parsers/usage_file_parser.hpp"

#include <utility>

#include "agents/usage/parsers/bounded_document.hpp"
#include "agents/usage/parsers/claude_usage_lines.hpp"
#include "agents/usage/parsers/codex_usage_lines.hpp"
#include "agents/usage/parsers/cursor_usage.hpp"
#include "agents/usage/parsers/grok_usage_lines.hpp"
#include "agents/usage/parsers/marked_line_reader.hpp"
#include "agents/usage/parsers/open_code_usage.hpp"
#include "agents/usage/parsers/session_document_usage.hpp"

namespace vz::agents::agent_usage {
namespace {

// An unreadable log loses its days because they would cover just the part before the failure.
// bytes_read is kept, so the caller can still charge what was really read.
ParsedUsageFile from_line_read(const LineFileRead& read, UsageDays days) {
  if (read.unreadable) days.clear();
  return ParsedUsageFile{.days = std::move(days),
                         .bytes_read = read.bytes_read,
                         .incomplete = read.incomplete,
                         .partial = read.partial,
                         .unreadable = read.unreadable};
}

// Runs one line parser over a line source (a path or an open file).
template <typename Parser, typename Read>
ParsedUsageFile parse_lines(std::string_view marker, const UsageZone& zone, Read&& read) {
  Parser parser(zone);
  const LineFileRead result = read(marker, static_cast<UsageLineSink&>(parser));
  // finish is called on an rvalue and gives up the parser's days, so it must come after the read
  // and can be called just once.
  return from_line_read(result, std::move(parser).finish());
}

template <typename Read>
ParsedUsageFile parse_line_source(UsageSource source, const UsageZone& zone, Read&& read) {
  switch (source) {
    case UsageSource::ClaudeCode:
      return parse_lines<ClaudeUsageLines>(kClaudeMarker, zone, read);
    case UsageSource::Codex:
      return parse_lines<CodexUsageLines>(kCodexMarker, zone, read);
    case UsageSource::Grok:
      return parse_lines<GrokUsageLines>(kGrokMarker, zone, read);
    // A source without a line parser gets an empty result with no flags, and `read` is not called.
    default:
      return ParsedUsageFile{};
  }
}

ParsedUsageFile parse_document(const std::filesystem::path& path, UsageSource source, std::int64_t modified_ms,
                               const UsageZone& zone, std::uint64_t budget) {
  BoundedDocument document = bounded_document(path, budget);
  // The flags are copied before the text is looked at, so a document that could not be loaded
  // still reports why.
  ParsedUsageFile file{.bytes_read = document.bytes_read,
                       .incomplete = document.incomplete,
                       .partial = document.partial,
                       .unreadable = document.unreadable};
  if (!document.text) return file;
  const std::string_view text = *document.text;
  switch (source) {
    case UsageSource::Gemini:
      file.days = gemini_days(text, modified_ms, zone);
      break;
    case UsageSource::Droid:
      file.days = droid_days(text, modified_ms, zone);
      break;
    case UsageSource::Cursor: {
      CursorUsage usage = cursor_days(text);
      file.days = std::move(usage.days);
      // Combined with the reader's flag rather than assigned, so that neither the reader's nor the
      // parser's finding is lost.
      file.incomplete = file.incomplete || usage.incomplete;
      break;
    }
    case UsageSource::OpenCode:
      // file.days is still empty here, so merging a single message gives just that message's day,
      // or nothing if it is refused.
      merge_open_code_payload(file.days, text, zone);
      break;
    default:
      break;
  }
  return file;
}

}  // namespace

ParsedUsageFile parse_file(const std::filesystem::path& path, UsageSource source, std::int64_t modified_ms,
                           const UsageZone& zone, std::uint64_t budget) {
  // There is no default on purpose of the final return: a value that matches none of the cases
  // falls through to it and is reported as incomplete and unreadable.
  switch (source) {
    case UsageSource::ClaudeCode:
    case UsageSource::Codex:
    case UsageSource::Grok:
      // The lambda captures by reference, which holds because parse_lines calls it before this
      // function returns.
      return parse_line_source(source, zone, [&](std::string_view marker, UsageLineSink& sink) {
        return read_marked_lines(path, marker, budget, sink);
      });
    case UsageSource::OpenCode:
      // The name has to be tested first, as a database handed to parse_document would be taken for
      // JSON text.
      if (is_open_code_database(path)) return open_code_database_days(path, zone, budget);
      return parse_document(path, source, modified_ms, zone, budget);
    case UsageSource::Gemini:
    case UsageSource::Droid:
    case UsageSource::Cursor:
      return parse_document(path, source, modified_ms, zone, budget);
  }
  return ParsedUsageFile{.incomplete = true, .unreadable = true};
}

// `source` should be Claude Code, Codex or Grok; see the default in parse_line_source for the
// others. The descriptor is borrowed by const reference, so closing it stays with the caller.
ParsedUsageFile parse_line_log(const core::UniqueFd& file, std::uint64_t size, UsageSource source,
                               const UsageZone& zone, std::uint64_t budget) {
  return parse_line_source(source, zone, [&](std::string_view marker, UsageLineSink& sink) {
    return read_marked_lines(file, size, marker, budget, sink);
  });
}

}  // namespace vz::agents::agent_usage
