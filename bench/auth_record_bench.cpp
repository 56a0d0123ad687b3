// The stored sign-in session record: encoding an active session with the
// largest role list the rules allow (32 roles) and decoding the text back,
// both in buffers that are wiped when released.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "account/vault/stored_auth_record.hpp"

namespace {

using namespace vz;
using namespace vz::account;

ActiveSession session_with_roles(std::size_t count) {
  std::vector<std::string> roles;
  for (std::size_t i = 0; i < count; ++i) roles.push_back("workspace-role-" + std::to_string(i));
  auto user = domain::AuthUser::create("user-7f3a9c", "ada.lovelace@example.com", true, std::move(roles));
  user->name = "Ada Lovelace";
  auto tokens = SessionTokens::create("user-7f3a9c", core::SecretText(std::string(1'024, 'a')),
                                      core::SecretText(std::string(512, 'r')));
  auto fingerprint = InstallationFingerprint::create(core::SecretText(std::string(64, 'f')));
  return std::move(*ActiveSession::create(42, std::move(*user), std::move(*tokens), std::move(*fingerprint)));
}

void ActiveRecordRoundTrip32Roles(benchmark::State& state) {
  const SessionRecord record(session_with_roles(32));
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto text = encode_auth_record(record);
    auto decoded = decode_auth_record(core::as_text(text->view()));
    benchmark::DoNotOptimize(decoded);
    bytes = text->size();
  }
  state.counters["record_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(ActiveRecordRoundTrip32Roles);

// The parts of a round trip: encoding alone, decoding alone, and the
// session's own checks that decoding runs.
void ActiveRecordEncode32Roles(benchmark::State& state) {
  const SessionRecord record(session_with_roles(32));
  for (auto _ : state) benchmark::DoNotOptimize(encode_auth_record(record));
}
BENCHMARK(ActiveRecordEncode32Roles);

void ActiveRecordDecode32Roles(benchmark::State& state) {
  const SessionRecord record(session_with_roles(32));
  const auto text = encode_auth_record(record);
  for (auto _ : state) benchmark::DoNotOptimize(decode_auth_record(core::as_text(text->view())));
}
BENCHMARK(ActiveRecordDecode32Roles);

void ActiveSessionValidate32Roles(benchmark::State& state) {
  const ActiveSession session = session_with_roles(32);
  for (auto _ : state) benchmark::DoNotOptimize(session.validate());
}
BENCHMARK(ActiveSessionValidate32Roles);

}  // namespace

BENCHMARK_MAIN();
