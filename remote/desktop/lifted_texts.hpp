#pragma once

// A page's items with their texts and details moved out, so that what is
// left is written small while the long texts are measured instead; each
// item's measured size stands beside it. The texts go back in when the
// lifting ends, whatever was measured meanwhile.
//
// Writing every long text only to learn its length would cost more than
// the work around it: the chat pages and the snapshot's fit measure so.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/core/try.hpp"
#include "remote/kit/wire/core_records.hpp"
#include "remote/remote_error.hpp"

namespace vz::remote {

class LiftedTexts {
 public:
  explicit LiftedTexts(std::vector<kit::wire::RemoteChatItem>& items) : items_(items) {}
  LiftedTexts(const LiftedTexts&) = delete;
  LiftedTexts& operator=(const LiftedTexts&) = delete;
  ~LiftedTexts() {
    std::size_t next = 0;
    for (std::size_t at = 0; at < lifted_items_; ++at) {
      kit::wire::RemoteChatItem& item = items_[at];
      item.text = std::move(texts_[next++]);
      if (item.detail) *item.detail = std::move(texts_[next++]);
    }
  }

  // Lifts every item's texts, each measured by `measure` (the bytes a text
  // adds to its written string beyond the quotes, or an error); stops at
  // the first error, with the items lifted so far still put back.
  template <typename Measure>
  std::expected<void, RemoteError> lift(Measure&& measure) {
    for (kit::wire::RemoteChatItem& item : items_) {
      auto size = VZ_TRY(measure(std::string_view(item.text)));
      if (item.detail) {
        auto detail = VZ_TRY(measure(std::string_view(*item.detail)));
        size += detail;
      }
      texts_.push_back(std::exchange(item.text, {}));
      if (item.detail) texts_.push_back(std::exchange(*item.detail, {}));
      sizes_.push_back(size);
      total_ += size;
      ++lifted_items_;
    }
    return {};
  }

  std::size_t size_of(std::size_t item) const { return sizes_[item]; }
  std::size_t total() const { return total_; }

 private:
  std::vector<kit::wire::RemoteChatItem>& items_;
  std::vector<std::string> texts_;
  std::vector<std::size_t> sizes_;
  std::size_t total_ = 0;
  std::size_t lifted_items_ = 0;
};

}  // namespace vz::remote
