/*
 * Turns an Agent's profile into the JSON the window is shown, in two forms that have to agree: a
 * description that builds a JSON value, and a writer that appends the same text straight to a
 * string. A member added, renamed or moved in one form must change in the other too. Listings use
 * the direct writer and share one process-wide record of the previous listing, so a profile object
 * met again keeps its text. That reuse goes by object address, so a profile must not change once
 * it has been listed.
 */
#include "agents/commands/agent_profile_view.hpp"

#include <mutex>
#include <unordered_map>

#include "domain/record_codecs.hpp"
#include "libs/core/json/json_codec.hpp"
#include "libs/core/json/json_sink.hpp"
#include "libs/core/text/unicode.hpp"

namespace vz::agent_commands {
namespace {

// Counted in Unicode scalars, not bytes: a name of two-byte letters may take 510 bytes.
constexpr std::size_t kDisplayNameMaxScalars = 255;

// Both separators count on every platform, so a Windows path is split correctly wherever this
// runs.
bool is_separator(char c) { return c == '/' || c == '\\'; }

namespace codec = core::codec;
using domain::AgentProfile;

constexpr auto kViewRunMode = codec::via<domain::ChatRunMode>(
    [](const core::Json& value, const std::string& path) { return domain::read_chat_run_mode(value, path); });
constexpr auto kViewOptionSelection =
    codec::via<domain::ChatProviderOptionSelection>([](const core::Json& value, const std::string& path) {
      return domain::read_chat_provider_option_selection(value, path);
    });
constexpr auto kViewReflectionMode = codec::custom<domain::AgentReflectionMode>(
    [](const core::Json& value, const std::string& path) {
      return describe(std::type_identity<domain::AgentReflectionMode>{}).read(value, path);
    },
    [](domain::AgentReflectionMode mode) { return core::Json(std::string(domain::agent_reflection_mode_name(mode))); });

// The profile's members as the profile writes them, in two runs around the
// place where its "places" stand; the view puts its display names there.
constexpr auto kProfileBefore = codec::record<AgentProfile>(
    "AgentProfileView", codec::field("id", &AgentProfile::id), codec::field("name", &AgentProfile::name),
    codec::field("engine", &AgentProfile::engine, domain::codecs::kAgentEngine),
    codec::field("brief", &AgentProfile::brief),
    codec::field("avatar", &AgentProfile::avatar, domain::codecs::kAgentAvatar).omit_when_empty(),
    codec::field("createdAtUnixMs", &AgentProfile::created_at_unix_ms),
    codec::field("defaultMode", &AgentProfile::default_mode, kViewRunMode),
    codec::field("defaultPlan", &AgentProfile::default_plan),
    codec::field("defaultModel", &AgentProfile::default_model),
    codec::field("defaultProviderOptions", &AgentProfile::default_provider_options,
                 codec::array_of(kViewOptionSelection)));
// An absent memory budget stays in the object as null; only the avatar, in the first run, is left
// out when empty.
constexpr auto kProfileAfter =
    codec::record<AgentProfile>("AgentProfileView", codec::field("memoryBudget", &AgentProfile::memory_budget),
                                codec::field("disabledPluginIDs", &AgentProfile::disabled_plugin_ids),
                                codec::field("reflectionMode", &AgentProfile::reflection_mode, kViewReflectionMode),
                                codec::field("allowAgentScheduling", &AgentProfile::allow_agent_scheduling),
                                codec::field("allowAgentMessaging", &AgentProfile::allow_agent_messaging));

// The same profile member is flattened twice, once for each run, so all its members land beside
// the names in one object. "places" is in neither run, so a full path has no member to go out
// through.
constexpr auto kProfileView =
    codec::record<AgentProfileView>("AgentProfileView", codec::flattened(&AgentProfileView::profile, kProfileBefore),
                                    codec::field("placeDisplayNames", &AgentProfileView::place_display_names),
                                    codec::flattened(&AgentProfileView::profile, kProfileAfter));

}  // namespace

VZ_DESCRIBE(kProfileView)

std::string place_display_name(std::string_view place) {
  while (!place.empty() && is_separator(place.back())) place.remove_suffix(1);
  // Walks back from the end to just after the last separator. For "/home/ann/project/" the
  // trailing slash is already gone, so start goes from 17 down to 10 and leaves "project".
  std::size_t start = place.size();
  while (start > 0 && !is_separator(place[start - 1])) --start;
  const std::string_view last = place.substr(start);
  // Reached by an empty place or one made of separators alone, such as "///".
  if (last.empty()) return "Folder";
  return std::string(core::clip_scalars(last, kDisplayNameMaxScalars));
}

// Takes the profile by value, so a caller that passes a copy keeps its own places. The names must
// be made before the places are cleared, and the clearing must come before the move, or the view
// would carry the full paths along.
AgentProfileView AgentProfileView::from(domain::AgentProfile profile) {
  AgentProfileView view;
  view.place_display_names.reserve(profile.places.size());
  for (const std::string& place : profile.places) view.place_display_names.push_back(place_display_name(place));
  profile.places.clear();
  view.profile = std::move(profile);
  return view;
}

core::Json to_json(const AgentProfileView& view) { return kProfileView.write(view); }

std::string write_agent_profile_view(const AgentProfileView& view) {
  std::string out;
  append_agent_profile_view(view, out);
  return out;
}

// Follows the order of kProfileBefore, the display names, then kProfileAfter. An absent avatar is
// skipped, while an absent default mode or memory budget is written as null. What `out` already
// holds is kept.
void append_agent_profile_view(const AgentProfileView& view, std::string& out) {
  // Member by member through the chat writer, whose strings go out escaped
  // in runs: the brief, most of a profile's text, is neither copied into a
  // value nor escaped byte by byte. Small members are written from their
  // values, as the description writes them.
  const AgentProfile& profile = view.profile;
  // Only an estimate: 512 bytes for the small members plus the two texts before escaping. The
  // string still grows if escapes or long lists need more.
  out.reserve(out.size() + 512 + profile.brief.size() + profile.name.size());
  core::StringSink sink(out);
  core::JsonObjectWriter writer(sink);
  writer.uuid("id", profile.id).text("name", profile.name).json("engine", domain::to_json(profile.engine));
  writer.text("brief", profile.brief);
  if (profile.avatar) writer.json("avatar", domain::to_json(*profile.avatar));
  writer.integer("createdAtUnixMs", profile.created_at_unix_ms)
      .json("defaultMode", profile.default_mode ? domain::to_json(*profile.default_mode) : core::Json(nullptr))
      .boolean("defaultPlan", profile.default_plan)
      .optional_text("defaultModel", profile.default_model)
      .value("defaultProviderOptions",
             [&profile](core::JsonSink& s) {
               // A false return passes a refused write on at once. No options give "[]", two give
               // "[a,b]".
               if (!s.write("[")) return false;
               for (std::size_t i = 0; i < profile.default_provider_options.size(); ++i) {
                 if (i > 0 && !s.write(",")) return false;
                 if (!core::write_compact_json(domain::to_json(profile.default_provider_options[i]), s)) return false;
               }
               return s.write("]");
             })
      .json("placeDisplayNames", core::Json(view.place_display_names));
  // Tests presence, not value: a budget of 0 is written as 0, and only an absent one as null.
  if (profile.memory_budget) {
    writer.unsigned_integer("memoryBudget", *profile.memory_budget);
  } else {
    writer.null("memoryBudget");
  }
  writer.json("disabledPluginIDs", core::Json(profile.disabled_plugin_ids))
      .text("reflectionMode", domain::agent_reflection_mode_name(profile.reflection_mode))
      .boolean("allowAgentScheduling", profile.allow_agent_scheduling)
      .boolean("allowAgentMessaging", profile.allow_agent_messaging)
      .close();
}

namespace {

// The view texts the latest listing wrote, by the profile object each was
// written for, and the whole array it answered; each entry holds its
// profile, so no other object can take its address while the entry stands.
struct WrittenView {
  std::shared_ptr<const domain::AgentProfile> profile;
  std::string text;
};
struct WrittenViews {
  // The keys are bare addresses, good for lookup because each entry's WrittenView owns the profile
  // it was written for.
  std::unordered_map<const domain::AgentProfile*, std::shared_ptr<const WrittenView>> by_profile;
  // The profiles as the listing gave them, in sequence; the map above has no order of its own to
  // compare with.
  std::vector<const domain::AgentProfile*> order;
  std::shared_ptr<const std::string> array;
};

// Guards only the pointer to the record. A record is immutable once stored, so the lock is held
// just for the copy or the exchange, never while texts are being written.
class ListedViews {
 public:
  // Hands out shared ownership, so a caller can go on reading its record after another call has
  // replaced it.
  std::shared_ptr<const WrittenViews> current() const {
    std::lock_guard lock(mutex_);
    return views_;
  }
  void replace(std::shared_ptr<const WrittenViews> views) {
    std::lock_guard lock(mutex_);
    views_ = std::move(views);
  }

 private:
  mutable std::mutex mutex_;
  // Starts as the record of an empty listing, so current() has something to give before the first
  // replace, and a first call with no profiles matches it and answers "[]".
  std::shared_ptr<const WrittenViews> views_ =
      std::make_shared<const WrittenViews>(WrittenViews{{}, {}, std::make_shared<const std::string>("[]")});
};

// Built on first use and then shared by every caller in the process.
ListedViews& listed_views() {
  static ListedViews views;
  return views;
}

// Compares addresses and never contents, so it is cheap, and false for the same objects in another
// order.
bool same_objects(std::span<const std::shared_ptr<const domain::AgentProfile>> profiles,
                  const std::vector<const domain::AgentProfile*>& order) {
  if (profiles.size() != order.size()) return false;
  for (std::size_t i = 0; i < profiles.size(); ++i) {
    if (profiles[i].get() != order[i]) return false;
  }
  return true;
}

}  // namespace

// The pointers must not be null. An unchanged list gets the kept array back; otherwise kept texts
// are reused, new ones written, and a fresh record replaces the old. Calls that overlap may start
// from the same record, and the last to finish leaves its own. Each still answers the array for
// its own profiles, so the cost is at most some texts written again.
std::shared_ptr<const std::string> write_agent_profile_views(
    std::span<const std::shared_ptr<const domain::AgentProfile>> profiles) {
  const std::shared_ptr<const WrittenViews> kept = listed_views().current();
  if (same_objects(profiles, kept->order)) return kept->array;
  // Begins empty, so only this call's profiles are carried over. After a listing of A and B, a
  // listing of A alone forgets B, and B is written anew if it returns.
  auto next = std::make_shared<WrittenViews>();
  next->by_profile.reserve(profiles.size());
  next->order.reserve(profiles.size());
  std::vector<const WrittenView*> views;
  views.reserve(profiles.size());
  // Two bytes for the brackets, then each text and a comma. Texts of 10 and 20 bytes give 2 + 11 +
  // 21 = 34, one more than the 33 used.
  std::size_t bytes = 2;
  for (const std::shared_ptr<const domain::AgentProfile>& profile : profiles) {
    std::shared_ptr<const WrittenView> view;
    if (const auto found = kept->by_profile.find(profile.get()); found != kept->by_profile.end()) {
      view = found->second;
    } else {
      std::string text;
      // Dereferencing a pointer to const makes a copy for from() to consume; the listed object
      // keeps its places.
      append_agent_profile_view(AgentProfileView::from(*profile), text);
      view = std::make_shared<const WrittenView>(WrittenView{profile, std::move(text)});
    }
    views.push_back(view.get());
    bytes += view->text.size() + 1;
    next->order.push_back(profile.get());
    next->by_profile.insert_or_assign(profile.get(), std::move(view));
  }
  std::string array;
  array.reserve(bytes);
  array += '[';
  for (const WrittenView* view : views) {
    // A size above 1 means a view already follows the bracket, so the first view gets no comma.
    if (array.size() > 1) array += ',';
    array += view->text;
  }
  array += ']';
  next->array = std::make_shared<const std::string>(std::move(array));
  // Taken before the record is moved away, since `next` is null after that.
  std::shared_ptr<const std::string> answer = next->array;
  listed_views().replace(std::move(next));
  return answer;
}

// Writes the profile itself, so unlike the view this text carries the full paths of the places.
std::string write_agent_profile(const domain::AgentProfile& profile) {
  return core::write_json(domain::to_json(profile));
}

}  // namespace vz::agent_commands
