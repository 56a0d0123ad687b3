// The three pages the loopback listener answers with.

#include "account/browser_sign_in/auth_loopback_pages.hpp"

#include <array>

namespace vz::account {
namespace {

// The views point at string literals, so a row needs no storage of its own. `good` picks only the
// mark; it does not follow the status, since the second row is a 200 with the exclamation mark.
struct PageText {
  std::string_view status;
  std::string_view title;
  std::string_view heading;
  std::string_view sentence;
  bool good;
};

// Rows stand in the order of `LoopbackPage`, because `loopback_answer` uses the enum value as the
// index: NotFinished is 1 and takes the second row. Move or add a row only together with its
// enumerator.
constexpr std::array<PageText, 3> kPages = {{
    {"HTTP/1.1 200 OK", "Velmora — You're signed in", "You're signed in",
     "Head back to Velmora — this tab can be closed.", true},
    {"HTTP/1.1 200 OK", "Velmora — Sign-in didn't finish", "Sign-in didn't finish",
     "Go back to Velmora and start again.", false},
    {"HTTP/1.1 400 Bad Request", "Velmora — Nothing to see here", "Nothing to see here",
     "This address only accepts a Velmora sign-in.", false},
}};

// The style is inlined because the answer's policy allows inline style and nothing else; a linked
// sheet or web font would be blocked by the browser.
constexpr std::string_view kStyle =
    "body{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;"
    "background:#111318;color:#e8e9ee;font-family:system-ui,sans-serif}"
    ".card{max-width:26rem;padding:2.5rem 2rem;border-radius:16px;background:#1b1e26;text-align:center;"
    "box-shadow:0 8px 32px rgba(0,0,0,.4)}"
    ".mark{width:56px;height:56px;margin:0 auto 1.25rem}"
    "h1{font-size:1.4rem;margin:0 0 .75rem}p{margin:0 0 1.5rem;color:#b7bac6;line-height:1.5}"
    ".brand{font-size:.8rem;letter-spacing:.08em;color:#7d8190;text-transform:uppercase}";

// Inline SVG is part of the document and needs no fetch, so "default-src 'none'" does not stop it
// as it would stop an image file.
constexpr std::string_view kCheckMark =
    "<svg class=\"mark\" viewBox=\"0 0 56 56\" aria-hidden=\"true\"><circle cx=\"28\" cy=\"28\" r=\"28\" "
    "fill=\"#2f9e67\"/><path d=\"M17 29l7 7 15-16\" fill=\"none\" stroke=\"#fff\" stroke-width=\"4\" "
    "stroke-linecap=\"round\" stroke-linejoin=\"round\"/></svg>";

constexpr std::string_view kExclamationMark =
    "<svg class=\"mark\" viewBox=\"0 0 56 56\" aria-hidden=\"true\"><circle cx=\"28\" cy=\"28\" r=\"28\" "
    "fill=\"#d99a1e\"/><path d=\"M28 15v17\" stroke=\"#fff\" stroke-width=\"4.5\" stroke-linecap=\"round\"/>"
    "<circle cx=\"28\" cy=\"40\" r=\"2.8\" fill=\"#fff\"/></svg>";

// The texts go into the markup unescaped, so they must stay fixed strings without "<" or "&";
// nothing taken from a request may be passed in.
std::string page_body(const PageText& text) {
  std::string body;
  body.reserve(2'048);
  body.append(
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
      "<meta name=\"color-scheme\" content=\"dark\"><title>");
  body.append(text.title).append("</title><style>").append(kStyle).append("</style></head><body><main class=\"card\">");
  body.append(text.good ? kCheckMark : kExclamationMark);
  body.append("<h1>").append(text.heading).append("</h1><p>").append(text.sentence);
  body.append("</p><div class=\"brand\">Velmora</div></main></body></html>\n");
  return body;
}

// The body is made first because Content-Length must give its size in bytes, not characters: the
// dash in a title counts as three in UTF-8.
std::string whole_answer(const PageText& text) {
  const std::string body = page_body(text);
  std::string answer(text.status);
  answer.append("\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: ")
      .append(std::to_string(body.size()))
      .append(
          "\r\nCache-Control: no-store, no-cache, must-revalidate\r\nPragma: no-cache\r\nExpires: 0\r\n"
          "Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'; base-uri 'none'; "
          "frame-ancestors 'none'; form-action 'none'\r\nReferrer-Policy: no-referrer\r\n"
          "X-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n")
      .append(body);
  return answer;
}

}  // namespace

const std::string& loopback_answer(LoopbackPage page) {
  // The static is filled on the first call, once even if several threads arrive together, and the
  // returned reference stays valid afterwards, so a pending write can use it without a copy.
  static const std::array<std::string, 3> answers = {whole_answer(kPages[0]), whole_answer(kPages[1]),
                                                     whole_answer(kPages[2])};
  return answers.at(static_cast<std::size_t>(page));
}

}  // namespace vz::account
