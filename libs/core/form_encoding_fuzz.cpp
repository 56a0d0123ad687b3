// libFuzzer target for the form decoder (cmake --preset fuzz; scripts/fuzz
// runs it). Besides not crashing, the promises checked are: nothing decoded
// is longer than the text it came from, and writing the decoded pairs back
// with the encoder and decoding that again gives the same pairs. A broken
// promise traps.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "libs/core/form_encoding.hpp"
#include "tests/support/fuzz_check.hpp"

using vz::core::FormField;
using vz::testing::fuzz_check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::vector<FormField> fields = vz::core::decode_form_fields(text);
  std::string again;
  for (const FormField& field : fields) {
    fuzz_check(field.name.size() + field.value.size() <= size);
    if (!again.empty()) again.push_back('&');
    vz::core::append_form_encoded(again, field.name);
    again.push_back('=');
    vz::core::append_form_encoded(again, field.value.reveal());
  }
  const std::vector<FormField> round = vz::core::decode_form_fields(again);
  fuzz_check(round.size() == fields.size());
  for (std::size_t i = 0; i < round.size(); ++i) {
    fuzz_check(round[i].name == fields[i].name && round[i].value.reveal() == fields[i].value.reveal());
  }
  return 0;
}
