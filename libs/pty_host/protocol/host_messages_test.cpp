/*
 * Pins the JSON text of the host protocol's messages down to the byte, together with the checks on
 * create arguments and the fixed error sentences. The golden tests compare sample messages with
 * fixture lines in both directions. Two tables of alternative spellings are decoded and written
 * again to reach one canonical text, and two tables of broken messages must fail to decode. The
 * remaining tests cover secrets in error texts, text that cannot be framed, the order of the
 * create checks and the conversion of platform errors. Each test builds its own values, so the
 * tests may run in any order.
 */
#include "libs/pty_host/protocol/host_messages.hpp"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "libs/pty_host/protocol/host_test_values.hpp"
#include "tests/support/error_of.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::pty {
namespace {

using vz::testing::error_of;

// name -> exact compact text, one message per line of the fixture.
std::map<std::string, std::string> golden_messages() {
  // A name that occurs twice in the fixture keeps its last text, because the assignment below
  // overwrites the earlier entry.
  std::map<std::string, std::string> out;
  std::istringstream lines(vz::testing::read_file(vz::testing::fixture_path("pty_host/messages.golden")));
  for (std::string line; std::getline(lines, line);) {
    // Only the first space separates name from text, so JSON with spaces inside its strings stays
    // whole: a line `ping {"a":"b c"}` gives the name `ping` and the text `{"a":"b c"}`.
    const auto space = line.find(' ');
    // A line without a space, such as a blank one, is skipped silently. The rest of the line is
    // taken untrimmed, so a trailing blank would count as part of the expected bytes.
    if (space != std::string::npos) out[line.substr(0, space)] = line.substr(space + 1);
  }
  return out;
}

// Checks writer and reader against the fixture rather than against each other: a member misnamed
// in both would survive a plain round trip but not this comparison. The loop runs over the
// samples, so a new message needs a sample and a fixture line of the same name.
TEST(HostMessagesGolden, ClientMessagesMatchTheirBytesBothWays) {
  const auto golden = golden_messages();
  for (const auto& [name, message] : testing::client_samples()) {
    SCOPED_TRACE(name);
    // Must come before the calls to at(), which throw for an unknown name. As a fatal check it
    // also ends the test, leaving later samples unchecked.
    ASSERT_TRUE(golden.contains(name));
    EXPECT_EQ(encode_message(message).value(), golden.at(name));
    // Decodes the fixture's text, not the text just encoded, so a fault in the writer cannot hide
    // or cause one in the reader.
    auto decoded = decode_client_message(golden.at(name));
    ASSERT_TRUE(decoded) << decoded.error().to_string();
    // The defaulted comparison covers the variant's active alternative as well as every member, so
    // a message read as the wrong kind fails here too.
    EXPECT_EQ(*decoded, message);
  }
}

// The counterpart for messages the host sends. They need their own decoder because the envelope
// types differ: "hello_ok", "response" and "event" instead of "hello" and "request".
TEST(HostMessagesGolden, HostMessagesMatchTheirBytesBothWays) {
  const auto golden = golden_messages();
  for (const auto& [name, message] : testing::host_samples()) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(golden.contains(name));
    EXPECT_EQ(encode_message(message).value(), golden.at(name));
    auto decoded = decode_host_message(golden.at(name));
    ASSERT_TRUE(decoded) << decoded.error().to_string();
    EXPECT_EQ(*decoded, message);
  }
}

TEST(HostMessagesGolden, FrameJsonCarriesTheSameText) {
  const auto golden = golden_messages();
  // A resync event holds nothing but the session id, so the expected text depends only on
  // sample_id() being the id in the fixture's event_resync line.
  auto frame = Frame::json(HostMessage{Event{ResyncEvent{testing::sample_id()}}});
  ASSERT_TRUE(frame);
  // std::get throws if the frame holds another kind of content, so this line checks the frame's
  // kind along with its text.
  EXPECT_EQ(std::get<Frame::Json>(frame->content).text, golden.at("event_resync"));
}

// Accepted spellings other than the canonical one, each with the canonical
// text it must come back as.
struct Variant {
  // Label for the failure trace; it takes no part in the comparison.
  const char* what;
  const char* text;
  // Compared byte for byte, so member order, explicit nulls and filled-in defaults all matter
  // here.
  const char* canonical;
};

// Decoding alone would show only that a spelling is accepted. Writing the result again also shows
// what it was understood as, including the defaults given to missing members.
TEST(HostMessagesReading, AcceptsEveryAllowedSpelling) {
  // The array row nests four levels: [type, body], [id, call], [op, args] and [sessionId]. Its
  // upper-case id comes back in lower case, and other rows use the braced, urn and unhyphenated
  // forms. Missing optional members come back explicitly, as includeRaw false, startup false,
  // sessionId null or an empty capabilities list. Null args are accepted for status because it
  // takes none; for kill the same null is refused in a later table.
  const Variant client_variants[] = {
      {"body before type", R"({"body":{"id":11,"call":{"op":"status"}},"type":"request"})",
       R"({"type":"request","body":{"id":11,"call":{"op":"status"}}})"},
      {"status with null args", R"({"type":"request","body":{"id":11,"call":{"op":"status","args":null}}})",
       R"({"type":"request","body":{"id":11,"call":{"op":"status"}}})"},
      {"args before op",
       R"({"type":"request","body":{"id":1,"call":{"args":{"sessionId":"67e55044-10b1-426f-9247-bb680e5fe0c8"},"op":"kill"}}})",
       R"({"type":"request","body":{"id":1,"call":{"op":"kill","args":{"sessionId":"67e55044-10b1-426f-9247-bb680e5fe0c8"}}}})"},
      {"array forms", R"(["request",[1,["kill",["67E55044-10B1-426F-9247-BB680E5FE0C8"]]]])",
       R"({"type":"request","body":{"id":1,"call":{"op":"kill","args":{"sessionId":"67e55044-10b1-426f-9247-bb680e5fe0c8"}}}})"},
      {"braced and urn ids",
       R"({"type":"request","body":{"id":1,"call":{"op":"attach","args":{"sessionId":"{67e55044-10b1-426f-9247-bb680e5fe0c8}"}}}})",
       R"({"type":"request","body":{"id":1,"call":{"op":"attach","args":{"sessionId":"67e55044-10b1-426f-9247-bb680e5fe0c8","includeRaw":false}}}})"},
      {"write without startup",
       R"({"type":"request","body":{"id":1,"call":{"op":"write","args":{"sessionId":"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8","data":""}}}})",
       R"({"type":"request","body":{"id":1,"call":{"op":"write","args":{"sessionId":"67e55044-10b1-426f-9247-bb680e5fe0c8","data":"","startup":false}}}})"},
      {"detach with an empty object", R"({"type":"request","body":{"id":1,"call":{"op":"detach","args":{}}}})",
       R"({"type":"request","body":{"id":1,"call":{"op":"detach","args":{"sessionId":null}}}})"},
      {"create without fallback and secret",
       R"({"type":"request","body":{"id":1,"call":{"op":"create","args":{"sessionId":"67e5504410b1426f9247bb680e5fe0c8","ownerTag":"","launch":{"executable":"/bin/sh","arguments":[],"workingDirectory":"/","environment":[],"columns":80,"rows":24}}}}})",
       R"({"type":"request","body":{"id":1,"call":{"op":"create","args":{"sessionId":"67e55044-10b1-426f-9247-bb680e5fe0c8","ownerTag":"","launch":{"executable":"/bin/sh","arguments":[],"workingDirectory":"/","environment":[],"columns":80,"rows":24},"fallback":null,"hookSecret":null}}}})"},
      {"hello without client id and capabilities",
       R"({"type":"hello","body":{"major":1,"minor":7,"token":"ab","role":"control"}})",
       R"({"type":"hello","body":{"major":1,"minor":7,"token":"ab","role":"control","clientId":null,"capabilities":[]}})"},
  };
  // A row that does not decode ends the whole test through the fatal check, so the host rows
  // further down are then not run.
  for (const auto& v : client_variants) {
    SCOPED_TRACE(v.what);
    auto decoded = decode_client_message(v.text);
    ASSERT_TRUE(decoded) << decoded.error().to_string();
    EXPECT_EQ(encode_message(*decoded).value(), v.canonical);
  }

  // Two rows differ from the general rules. The exit status tolerates an unknown member: {"x":1}
  // reads as a status with neither code nor signal. A null agent_exit disappears when written
  // again, whereas other absent values, such as hookPort, come back as null.
  const Variant host_variants[] = {
      {"hello_ok without hook port",
       R"({"type":"hello_ok","body":{"major":1,"minor":1,"clientId":1,"hostPid":5,"capabilities":[]}})",
       R"({"type":"hello_ok","body":{"major":1,"minor":1,"clientId":1,"hostPid":5,"hookPort":null,"capabilities":[]}})"},
      {"ack with null data", R"({"type":"response","body":{"id":1,"outcome":{"ok":{"kind":"ack","data":null}}}})",
       R"({"type":"response","body":{"id":1,"outcome":{"ok":{"kind":"ack"}}}})"},
      {"snapshot without raw, cwd and exit",
       R"({"type":"response","body":{"id":1,"outcome":{"ok":{"kind":"snapshot","data":{"sessionId":"67e55044-10b1-426f-9247-bb680e5fe0c8","seq":0,"cols":1,"rows":1,"alive":true,"ownerTag":"","handedBack":false,"screen":""}}}}})",
       R"({"type":"response","body":{"id":1,"outcome":{"ok":{"kind":"snapshot","data":{"sessionId":"67e55044-10b1-426f-9247-bb680e5fe0c8","seq":0,"cols":1,"rows":1,"cwd":null,"alive":true,"exit":null,"ownerTag":"","handedBack":false,"screen":"","raw":null}}}}})"},
      {"status without hook port",
       R"({"type":"response","body":{"id":1,"outcome":{"ok":{"kind":"status","data":{"pid":1,"startedAtMs":0,"appVersion":"","protocolMajor":1,"protocolMinor":9,"sessions":0,"liveSessions":0,"clients":0,"persistence":true,"bootId":"b"}}}}})",
       R"({"type":"response","body":{"id":1,"outcome":{"ok":{"kind":"status","data":{"pid":1,"startedAtMs":0,"appVersion":"","protocolMajor":1,"protocolMinor":9,"sessions":0,"liveSessions":0,"clients":0,"hookPort":null,"persistence":true,"bootId":"b"}}}}})"},
      {"exit status with members missing and unknown",
       R"({"type":"event","body":{"event":"exited","data":{"session_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","seq":3,"status":{"x":1}}}})",
       R"({"type":"event","body":{"event":"exited","data":{"session_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","seq":3,"status":{"code":null,"signal":null}}}})"},
      {"event data before name",
       R"({"type":"event","body":{"data":{"session_id":"67e55044-10b1-426f-9247-bb680e5fe0c8"},"event":"resync"}})",
       R"({"type":"event","body":{"event":"resync","data":{"session_id":"67e55044-10b1-426f-9247-bb680e5fe0c8"}}})"},
      {"event as a pair", R"({"type":"event","body":["resync",{"session_id":"67e55044-10b1-426f-9247-bb680e5fe0c8"}]})",
       R"({"type":"event","body":{"event":"resync","data":{"session_id":"67e55044-10b1-426f-9247-bb680e5fe0c8"}}})"},
      {"handed_back with null agent exit",
       R"({"type":"event","body":{"event":"handed_back","data":{"session_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","agent_exit":null}}})",
       R"({"type":"event","body":{"event":"handed_back","data":{"session_id":"67e55044-10b1-426f-9247-bb680e5fe0c8"}}})"},
  };
  for (const auto& v : host_variants) {
    SCOPED_TRACE(v.what);
    auto decoded = decode_host_message(v.text);
    ASSERT_TRUE(decoded) << decoded.error().to_string();
    EXPECT_EQ(encode_message(*decoded).value(), v.canonical);
  }
}

// Holds no expected error: the loops that use it check that decoding fails, not why. A new row
// should therefore be valid except for the one thing it tests, or it may pass for another reason.
struct Refused {
  const char* what;
  const char* text;
};

// Covers the parser, the envelope, the handshake, the call form and the argument records. The near
// misses matter most, since each marks where the tolerance shown in the accepted spellings ends.
TEST(HostMessagesReading, RefusesEveryBrokenClientMessage) {
  // The base64 rows isolate one fault each. "bHM" lacks the padding of "bHM=". In "bHN=" the last
  // letter stands for 13, binary 001101, whose low two bits fall outside the two decoded bytes and
  // must be zero. "-_8=" is well padded but uses the URL alphabet. The \n in the line break row is
  // a JSON escape, so it passes the parser and reaches the base64 reader. Among the numbers, 65536
  // is one past 16 bits, and 1.0 is refused although its value is whole.
  const Refused cases[] = {
      {"empty text", ""},
      {"not JSON", "{"},
      {"unknown type", R"({"type":"bye","body":{}})"},
      {"missing body", R"({"type":"hello"})"},
      {"third envelope member", R"({"type":"request","body":{"id":1,"call":{"op":"list"}},"x":1})"},
      {"repeated member", R"({"type":"request","type":"request","body":{"id":1,"call":{"op":"list"}}})"},
      {"tag as an object", R"({"type":{"request":null},"body":{"id":1,"call":{"op":"list"}}})"},
      {"hello with an unknown member",
       R"({"type":"hello","body":{"major":1,"minor":1,"token":"","role":"control","x":0}})"},
      {"hello without token", R"({"type":"hello","body":{"major":1,"minor":1,"role":"control"}})"},
      {"hello major out of range", R"({"type":"hello","body":{"major":65536,"minor":1,"token":"","role":"control"}})"},
      {"hello with null capabilities",
       R"({"type":"hello","body":{"major":1,"minor":1,"token":"","role":"control","capabilities":null}})"},
      {"unknown role", R"({"type":"hello","body":{"major":1,"minor":1,"token":"","role":"admin"}})"},
      {"negative request id", R"({"type":"request","body":{"id":-1,"call":{"op":"list"}}})"},
      {"unknown op", R"({"type":"request","body":{"id":1,"call":{"op":"reboot"}}})"},
      {"missing op", R"({"type":"request","body":{"id":1,"call":{"args":{}}}})"},
      {"status with empty args", R"({"type":"request","body":{"id":1,"call":{"op":"status","args":{}}}})"},
      {"kill without args", R"({"type":"request","body":{"id":1,"call":{"op":"kill"}}})"},
      {"kill with null args", R"({"type":"request","body":{"id":1,"call":{"op":"kill","args":null}}})"},
      {"call with a third member", R"({"type":"request","body":{"id":1,"call":{"op":"list","args":null,"x":1}}})"},
      {"session id not a UUID",
       R"({"type":"request","body":{"id":1,"call":{"op":"kill","args":{"sessionId":"67e55044"}}}})"},
      {"session id with spaces",
       R"({"type":"request","body":{"id":1,"call":{"op":"kill","args":{"sessionId":" 67e55044-10b1-426f-9247-bb680e5fe0c8"}}}})"},
      {"args with an unknown member",
       R"({"type":"request","body":{"id":1,"call":{"op":"kill","args":{"sessionId":"67e55044-10b1-426f-9247-bb680e5fe0c8","force":true}}}})"},
      {"create without owner tag",
       R"({"type":"request","body":{"id":1,"call":{"op":"create","args":{"sessionId":"67e55044-10b1-426f-9247-bb680e5fe0c8","launch":{"executable":"/bin/sh","arguments":[],"workingDirectory":"/","environment":[],"columns":80,"rows":24}}}}})"},
      {"launch with an extra member",
       R"({"type":"request","body":{"id":1,"call":{"op":"create","args":{"sessionId":"67e55044-10b1-426f-9247-bb680e5fe0c8","ownerTag":"","launch":{"executable":"/bin/sh","arguments":[],"workingDirectory":"/","environment":[],"columns":80,"rows":24,"x":0}}}}})"},
      {"base64 without padding",
       R"({"type":"request","body":{"id":1,"call":{"op":"write","args":{"sessionId":"67e55044-10b1-426f-9247-bb680e5fe0c8","data":"bHM"}}}})"},
      {"base64 with a line break",
       R"({"type":"request","body":{"id":1,"call":{"op":"write","args":{"sessionId":"67e55044-10b1-426f-9247-bb680e5fe0c8","data":"bH\nM="}}}})"},
      {"base64 with stray bits",
       R"({"type":"request","body":{"id":1,"call":{"op":"write","args":{"sessionId":"67e55044-10b1-426f-9247-bb680e5fe0c8","data":"bHN="}}}})"},
      {"base64 url alphabet",
       R"({"type":"request","body":{"id":1,"call":{"op":"write","args":{"sessionId":"67e55044-10b1-426f-9247-bb680e5fe0c8","data":"-_8="}}}})"},
      {"base64 as a number",
       R"({"type":"request","body":{"id":1,"call":{"op":"write","args":{"sessionId":"67e55044-10b1-426f-9247-bb680e5fe0c8","data":5}}}})"},
      {"columns out of range",
       R"({"type":"request","body":{"id":1,"call":{"op":"resize","args":{"sessionId":"67e55044-10b1-426f-9247-bb680e5fe0c8","cols":65536,"rows":1}}}})"},
      {"negative rows",
       R"({"type":"request","body":{"id":1,"call":{"op":"resize","args":{"sessionId":"67e55044-10b1-426f-9247-bb680e5fe0c8","cols":1,"rows":-1}}}})"},
      {"fractional columns",
       R"({"type":"request","body":{"id":1,"call":{"op":"resize","args":{"sessionId":"67e55044-10b1-426f-9247-bb680e5fe0c8","cols":1.0,"rows":1}}}})"},
      {"array form of the wrong length", R"(["request",[1]])"},
      {"persistence as a string",
       R"({"type":"request","body":{"id":1,"call":{"op":"set_persistence","args":{"enabled":"yes"}}}})"},
  };
  // Uses a non-fatal check so that one wrongly accepted row does not hide the others; the label is
  // streamed because there is no trace here.
  for (const auto& c : cases) {
    EXPECT_FALSE(decode_client_message(c.text)) << c.what;
  }
}

// Several rows mirror accepted ones. Capabilities may be missing from hello but not from hello_ok,
// data may be missing from ack but not from created, and event data must use session_id where call
// arguments use sessionId.
TEST(HostMessagesReading, RefusesEveryBrokenHostMessage) {
  // Number limits are probed just outside the range: 4294967296 is one more than the 32-bit
  // subscriber count can hold, and 70000 exceeds the 16-bit hook port. Exit code 4294967295 would
  // fit an unsigned 32-bit field, so its refusal shows that the code's range is narrower. "QQ"
  // encodes one byte and would need two padding signs.
  const Refused cases[] = {
      {"hello_ok without capabilities", R"({"type":"hello_ok","body":{"major":1,"minor":1,"clientId":1,"hostPid":5}})"},
      {"hook port out of range",
       R"({"type":"hello_ok","body":{"major":1,"minor":1,"clientId":1,"hostPid":5,"hookPort":70000,"capabilities":[]}})"},
      {"outcome as a bare string", R"({"type":"response","body":{"id":1,"outcome":"ok"}})"},
      {"outcome with two members",
       R"({"type":"response","body":{"id":1,"outcome":{"ok":{"kind":"ack"},"err":{"code":"limit","message":""}}}})"},
      {"outcome with another member", R"({"type":"response","body":{"id":1,"outcome":{"fine":{"kind":"ack"}}}})"},
      {"created without data", R"({"type":"response","body":{"id":1,"outcome":{"ok":{"kind":"created"}}}})"},
      {"ack with data", R"({"type":"response","body":{"id":1,"outcome":{"ok":{"kind":"ack","data":{}}}}})"},
      {"unknown reply kind", R"({"type":"response","body":{"id":1,"outcome":{"ok":{"kind":"done"}}}})"},
      {"reply with a third member",
       R"({"type":"response","body":{"id":1,"outcome":{"ok":{"kind":"shutting_down","data":true,"x":1}}}})"},
      {"shutting_down with a number",
       R"({"type":"response","body":{"id":1,"outcome":{"ok":{"kind":"shutting_down","data":1}}}})"},
      {"unknown error code", R"({"type":"response","body":{"id":1,"outcome":{"err":{"code":"oops","message":""}}}})"},
      {"error without message", R"({"type":"response","body":{"id":1,"outcome":{"err":{"code":"limit"}}}})"},
      {"status without boot id",
       R"({"type":"response","body":{"id":1,"outcome":{"ok":{"kind":"status","data":{"pid":1,"startedAtMs":0,"appVersion":"","protocolMajor":1,"protocolMinor":1,"sessions":0,"liveSessions":0,"clients":0,"hookPort":null,"persistence":true}}}}})"},
      {"subscribers beyond 32 bits",
       R"({"type":"response","body":{"id":1,"outcome":{"ok":{"kind":"sessions","data":[{"sessionId":"67e55044-10b1-426f-9247-bb680e5fe0c8","ownerTag":"","alive":true,"exit":null,"cols":1,"rows":1,"cwd":null,"seq":0,"handedBack":false,"subscribers":4294967296}]}}}})"},
      {"unknown retained hook kind",
       R"({"type":"response","body":{"id":1,"outcome":{"ok":{"kind":"retained_hooks","data":[{"kind":"pre_tool","receivedAtMs":0,"raw":""}]}}}})"},
      {"event with a third member",
       R"({"type":"event","body":{"event":"resync","data":{"session_id":"67e55044-10b1-426f-9247-bb680e5fe0c8"},"x":1}})"},
      {"event data with an extra member",
       R"({"type":"event","body":{"event":"resync","data":{"session_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","seq":1}}})"},
      {"event named exit",
       R"({"type":"event","body":{"event":"exit","data":{"session_id":"67e55044-10b1-426f-9247-bb680e5fe0c8"}}})"},
      {"exited without status",
       R"({"type":"event","body":{"event":"exited","data":{"session_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","seq":0}}})"},
      {"camelCase event member",
       R"({"type":"event","body":{"event":"resync","data":{"sessionId":"67e55044-10b1-426f-9247-bb680e5fe0c8"}}})"},
      {"hook request with non-canonical base64",
       R"({"type":"event","body":{"event":"hook_request","data":{"request_id":1,"raw":"QQ"}}})"},
      {"exit code beyond 32 bits",
       R"({"type":"event","body":{"event":"exited","data":{"session_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","seq":0,"status":{"code":4294967295,"signal":null}}}})"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(decode_host_message(c.text)) << c.what;
  }
}

// Provokes a failure at two separate stages, the base64 reader and the JSON parser, since each
// builds its own error text and either could leak the value into a log.
TEST(HostMessagesReading, ErrorsNeverQuoteTheBytesTheyRefuse) {
  // A hook request's raw bytes carry the session's hook secret.
  const std::string secret = "c2VotsB6MGnvt7iwpV1fLI5bBRNyOVA9Saw8FP";
  // The text is well-formed JSON, so parsing succeeds and the failure comes from the byte field:
  // "!" lies outside the base64 alphabet.
  auto bad_base64 = decode_host_message(
      R"({"type":"event","body":{"event":"hook_request","data":{"request_id":1,"raw":")" + secret + R"(!"}}})");
  ASSERT_FALSE(bad_base64);
  // Searches for the first eight characters only, so an error that quotes a shortened piece from
  // the start of the value is caught as well.
  EXPECT_EQ(bad_base64.error().to_string().find("c2VjcmV0"), std::string::npos) << bad_base64.error().to_string();

  // The closing piece is an ordinary literal, not a raw one, so \n puts a real line feed inside
  // the JSON string. JSON forbids that, and the parser fails before any record is read.
  auto bad_json = decode_host_message(
      R"({"type":"event","body":{"event":"hook_request","data":{"request_id":1,"raw":")" + secret + "\n\"}}}");
  ASSERT_FALSE(bad_json);
  EXPECT_EQ(bad_json.error().to_string().find("c2VjcmV0"), std::string::npos) << bad_json.error().to_string();
}

// Invalid UTF-8 surfaces at different points in the two directions. Converting a client message to
// JSON can itself fail, over a launch path, while the host conversion returns plain JSON and has
// no way to report an error. Frame::json must answer both with the same malformed error.
TEST(HostMessagesWriting, TextThatIsNotUtf8HasNoFrame) {
  CreateArgs args = testing::sample_create();
  // The byte 0xff never occurs in valid UTF-8.
  args.launch.executable = "/bin/\xff";
  auto client = Frame::json(ClientMessage{Request{1, Call{CreateCall{args}}}});
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error(), FrameError::malformed());

  Snapshot snapshot = testing::sample_snapshot();
  // 0xc3 opens a two-byte sequence, but the string ends before the second byte, so this is a
  // truncated character rather than an impossible byte.
  snapshot.owner_tag = "\xc3";
  auto host = Frame::json(HostMessage{Response{1, Reply{AttachedReply{snapshot}}}});
  ASSERT_FALSE(host);
  EXPECT_EQ(host.error(), FrameError::malformed());
}

// The sentences, and which one wins when several checks fail, are part of what callers see.
// Reordering the checks in validate() breaks the cases below that carry two faults.
TEST(HostCreateArgs, ValidateAnswersTheFirstFailingCheck) {
  // Applies one change to a fresh sample and validates it, so no change carries over into the next
  // case.
  const auto with = [](auto change) {
    CreateArgs args = testing::sample_create();
    change(args);
    return args.validate();
  };
  // Reduces a result to one string, with "ok" for success, so that a failed comparison prints the
  // sentence actually returned.
  const auto message = [](const std::expected<void, HostError>& result) {
    return result ? std::string("ok") : result.error().message;
  };
  // The unchanged sample has to pass; otherwise the cases below could fail for a reason other than
  // their own change.
  EXPECT_EQ(message(with([](CreateArgs&) {})), "ok");
  // 4,096 bytes is the longest accepted tag; the next case is one byte longer.
  EXPECT_EQ(message(with([](CreateArgs& a) { a.owner_tag = std::string(4096, 'x'); })), "ok");
  EXPECT_EQ(message(with([](CreateArgs& a) { a.owner_tag = std::string(4097, 'x'); })), "owner tag is too long");
  // The explicit length 3 is needed because building the string from the literal alone would stop
  // at the NUL and give just "a". A tag containing NUL shares the sentence for one that is too
  // long.
  EXPECT_EQ(message(with([](CreateArgs& a) { a.owner_tag = std::string("a\0b", 3); })), "owner tag is too long");
  // Both the tag and the launch are wrong here, which shows that the tag is checked first.
  EXPECT_EQ(message(with([](CreateArgs& a) {
              a.owner_tag = std::string(4097, 'x');
              a.launch.columns = 0;
            })),
            "owner tag is too long");

  std::string mixed_case;
  // Alternates between the two characters of the literal: even i gives 'a', odd i gives 'F',
  // making 64 hex digits of mixed case. Doubled in the next line, they reach the accepted maximum
  // of 128.
  for (int i = 0; i < 64; ++i) mixed_case += "aF"[i % 2];
  EXPECT_EQ(message(with([&](CreateArgs& a) { a.hook_secret = mixed_case + mixed_case; })), "ok");  // 128 digits
  // The shortest accepted secret, 32 digits; 31 is refused in the loop below.
  EXPECT_EQ(message(with([](CreateArgs& a) { a.hook_secret = std::string(32, '0'); })), "ok");
  // An empty secret is present and therefore malformed, unlike an absent one. 31 and 129 lie one
  // outside the accepted lengths. The last two values are 64 characters long, so only their final
  // character can be at fault.
  for (const std::string& secret : {std::string(), std::string(31, 'a'), std::string(129, 'a'),
                                    std::string(63, 'a') + "g", std::string(63, 'a') + " "}) {
    EXPECT_EQ(message(with([&](CreateArgs& a) { a.hook_secret = secret; })), "hook secret is malformed") << secret;
  }

  // The executable has to be an absolute path; this one lacks the leading slash.
  EXPECT_EQ(message(with([](CreateArgs& a) { a.launch.executable = "bin/sh"; })), "launch is invalid");
  // With zero rows in both launches, the main launch is reported before the fallback.
  EXPECT_EQ(message(with([](CreateArgs& a) {
              a.launch.rows = 0;
              a.fallback = testing::sample_launch();
              a.fallback->rows = 0;
            })),
            "launch is invalid");
  // The main launch stays valid, so the check moves on to the fallback. 32768 would still fit an
  // unsigned 16-bit number, so it is refused by the range check in validate(), not by the size of
  // such a field.
  EXPECT_EQ(message(with([](CreateArgs& a) {
              a.fallback = testing::sample_launch();
              a.fallback->columns = 32768;
            })),
            "fallback launch is invalid");
  // The cases above compare sentences only; this one checks the error class that goes with them.
  EXPECT_EQ(error_of(with([](CreateArgs& a) { a.launch.executable = "x"; })).code, ErrorCode::InvalidRequest);
}

// These sentences travel to clients in the error value, so changing one changes what the host
// sends.
TEST(HostErrors, PlatformErrorsConvertToTheirFixedSentences) {
  // ShortcutConflict has no class of its own here and ends in the same Failed error as
  // OperationFailed.
  const std::tuple<core::PlatformError, ErrorCode, const char*> cases[] = {
      {core::PlatformError::InvalidRequest, ErrorCode::InvalidRequest, "the request is invalid"},
      {core::PlatformError::Unavailable, ErrorCode::Unavailable, "the session is unavailable"},
      {core::PlatformError::OperationFailed, ErrorCode::Failed, "the terminal operation failed"},
      {core::PlatformError::ShortcutConflict, ErrorCode::Failed, "the terminal operation failed"},
  };
  for (const auto& [platform, code, sentence] : cases) {
    // Compares code and message together through the defaulted equality of HostError.
    EXPECT_EQ(HostError::from(platform), HostError::make(code, sentence));
  }
  // The last three names belong to the final enumerators of CallOp, ReplyKind and EventKind. A
  // name list that is too short or has slipped out of step with its enumeration would show up
  // there first.
  EXPECT_EQ(to_string(ErrorCode::AlreadyExists), "already_exists");
  EXPECT_EQ(to_string(CallOp::TakeRetainedHooks), "take_retained_hooks");
  EXPECT_EQ(to_string(ReplyKind::RetainedHooks), "retained_hooks");
  EXPECT_EQ(to_string(EventKind::HookRequest), "hook_request");
}

}  // namespace
}  // namespace vz::pty
