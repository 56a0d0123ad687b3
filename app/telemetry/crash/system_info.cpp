/*
 * Describes the platform and lists the loaded ELF images with their address ranges and ids.
 * loaded_images passes its vector through dl_iterate_phdr to add_image, which runs once per loaded
 * object and appends to it. The range comes from the object's PT_LOAD segments, the code id from
 * its build id note, and the debug id from that code id.
 */
#include "app/telemetry/crash/system_info.hpp"

#include <cstring>
#include <string>

#include <elf.h>
#include <link.h>
#include <sys/utsname.h>

#include <fmt/format.h>

#include "libs/core/text/encoding.hpp"

namespace vz::app::telemetry {
namespace {

// The GNU build id of an image, from its PT_NOTE segments.
std::string build_id_of(const dl_phdr_info& info) {
  for (int i = 0; i < info.dlpi_phnum; ++i) {
    const ElfW(Phdr)& header = info.dlpi_phdr[i];
    if (header.p_type != PT_NOTE) continue;
    const auto* cursor = reinterpret_cast<const std::uint8_t*>(info.dlpi_addr + header.p_vaddr);
    const std::uint8_t* end = cursor + header.p_memsz;
    while (cursor + sizeof(ElfW(Nhdr)) <= end) {
      ElfW(Nhdr) note;
      std::memcpy(&note, cursor, sizeof note);
      const std::uint8_t* name = cursor + sizeof note;
      // Name and descriptor are each padded to a multiple of 4: a length of 5 takes 8 bytes, one
      // of 20 takes 20.
      const std::uint8_t* desc = name + ((note.n_namesz + 3) & ~3u);
      const std::uint8_t* next = desc + ((note.n_descsz + 3) & ~3u);
      if (next > end) break;
      // The name length of 4 counts the terminating zero, which memcmp compares as well.
      if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 && std::memcmp(name, "GNU", 4) == 0) {
        return core::hex_encode(core::ByteView(desc, note.n_descsz));
      }
      cursor = next;
    }
  }
  return {};
}

// The debug id the service expects of an ELF image: the first 16 bytes of the
// build id as a UUID whose first three fields are read little-endian.
std::string debug_id_of(const std::string& build_id) {
  // Needs 32 hex digits, that is 16 bytes; digits beyond those are ignored. For example,
  // "00112233445566778899aabbccddeeff" becomes "33221100-5544-7766-8899-aabbccddeeff".
  if (build_id.size() < 32) return {};
  auto byte = [&](std::size_t i) { return build_id.substr(i * 2, 2); };
  std::string out;
  for (std::size_t i : {3, 2, 1, 0}) out += byte(i);
  out += "-";
  for (std::size_t i : {5, 4}) out += byte(i);
  out += "-";
  for (std::size_t i : {7, 6}) out += byte(i);
  out += "-";
  for (std::size_t i : {8, 9}) out += byte(i);
  out += "-";
  for (std::size_t i = 10; i < 16; ++i) out += byte(i);
  return out;
}

int add_image(dl_phdr_info* info, std::size_t, void* data) {
  auto* images = static_cast<std::vector<DebugImage>*>(data);
  std::uint64_t low = UINT64_MAX;
  std::uint64_t high = 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& header = info->dlpi_phdr[i];
    if (header.p_type != PT_LOAD) continue;
    low = std::min<std::uint64_t>(low, header.p_vaddr);
    high = std::max<std::uint64_t>(high, header.p_vaddr + header.p_memsz);
  }
  // Without a PT_LOAD segment low is still the maximum and high 0, so the object is skipped.
  // Returning 0 continues the iteration; another value would end it.
  if (low >= high) return 0;
  DebugImage image;
  image.type = "elf";
  // The first entry is the executable, which the loader names "".
  image.code_file = info->dlpi_name != nullptr && info->dlpi_name[0] != '\0' ? info->dlpi_name : "/proc/self/exe";
  image.debug_file = image.code_file;
  image.arch = "x86_64";
  image.image_addr = fmt::format("{:#x}", info->dlpi_addr + low);
  // Spans from the lowest start to the highest end, gaps included: segments 0x0-0x1000 and
  // 0x3000-0x4800 give 0x4800.
  image.image_size = high - low;
  image.code_id = build_id_of(*info);
  image.debug_id = debug_id_of(image.code_id);
  images->push_back(std::move(image));
  return 0;
}

}  // namespace

core::Json system_contexts() {
  core::Json os = core::Json::object();
  os["name"] = "Linux";
  utsname names{};
  // If uname fails, both version keys are simply absent.
  if (::uname(&names) == 0) {
    os["kernel_version"] = std::string(names.release);
    os["version"] = std::string(names.release);
  }
  core::Json runtime = core::Json::object();
  runtime["name"] = "native";
  runtime["version"] = fmt::format("gcc {}.{}", __GNUC__, __GNUC_MINOR__);
  core::Json device = core::Json::object();
  device["arch"] = "x86_64";
  core::Json contexts = core::Json::object();
  contexts["os"] = std::move(os);
  contexts["runtime"] = std::move(runtime);
  contexts["device"] = std::move(device);
  return contexts;
}

std::vector<DebugImage> loaded_images() {
  std::vector<DebugImage> images;
  ::dl_iterate_phdr(add_image, &images);
  return images;
}

}  // namespace vz::app::telemetry
