#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// The story of a scenario: places that teams reach by entering codes. The same
// records describe the authored story and the story a team has seen.
namespace hollowmark::storytelling {

struct Key {
  std::string Name;  // matched byte for byte

  friend bool operator==(const Key&, const Key&) = default;
};

// A clue, identified by its name throughout a story.
struct Application {
  std::string Name;
  std::string Image;  // a file name, never prefixed

  friend bool operator==(const Application&, const Application&) = default;
};

struct Door {
  std::string Code;  // the Code of the place it leads to, as written there
  std::string Name;
  // Keys a team must hold to be shown the door. nullopt ("null" in the
  // document) and an empty list are kept apart so documents round-trip.
  std::optional<std::vector<Key>> Keys;

  friend bool operator==(const Door&, const Door&) = default;
};

struct Place {
  std::string Code;
  std::string Name;
  std::string Text;   // may hold code markers, removed before teams see it
  std::string Image;  // object name when stored, full address when handed out
  bool Hidden = false;
  std::vector<Application> Applications;
  std::optional<std::vector<Door>> Doors;
  std::optional<std::vector<Key>> Keys;

  friend bool operator==(const Place&, const Place&) = default;
};

struct Story {
  std::vector<Place> Places;  // in story order; every look-up takes the first match

  friend bool operator==(const Story&, const Story&) = default;
};

// The name of the place a team is shown for a move that reaches no place.
inline constexpr std::string_view kNotFoundName = "Не найдено";

// The story engine's view of the code and text cleaner. Implementations must
// be safe to call from many threads at once.
class ICleaner {
 public:
  virtual ~ICleaner() = default;
  // The code normalised for comparison.
  virtual std::string ClearCode(std::string_view code) const = 0;
  // The text without code markers, trimmed.
  virtual std::string ClearText(std::string_view text) const = 0;
};

// What the last of a team's moves showed.
struct LastPlace {
  Place Shown;
  // The move reached no place of the story: Shown is the not-found place.
  bool Missed = false;

  friend bool operator==(const LastPlace&, const LastPlace&) = default;
};

// An authored story with what the engine looks up in it on every call worked
// out once, for a story that many calls read: the first place of each
// normalised code, and the normalised form of each place's code as written
// (moves are mostly typed as the code stands). Made by IStory::Index;
// immutable, safe to share between threads.
struct IndexedStory {
  Story Scenario;
  std::unordered_map<std::string, std::uint32_t> FirstPlace;     // by normalised code: an index into Places
  std::unordered_map<std::string, std::string> NormalisedCode;   // by a place's code as written
};

// A team's walk through an indexed story kept from one move to the next, so
// that a move walks only itself. Made by IStory::Walk; owns the moves it
// walked and borrows the story, which must outlive it. Not safe to share
// between threads.
class StoryWalk {
 public:
  virtual ~StoryWalk() = default;
  // Whether these are exactly the moves walked, in order.
  virtual bool Walked(std::span<const std::string> codes) const = 0;
  // Walks one more move: GetLastPlace(story, the moves walked and `code`).
  virtual LastPlace Add(std::string_view code) = 0;
  // How many moves were walked.
  virtual std::size_t Moves() const = 0;
};

// Computes what a team has seen from an authored story and its moves.
// Stateless between calls and safe to share between threads.
class IStory {
 public:
  virtual ~IStory() = default;
  // One place per move, in the order of the moves; never fails. `scenario`
  // is only read and may be used by many calls at once.
  virtual Story GetStory(const Story& scenario, std::span<const std::string> codes) const = 0;
  // The last place of GetStory(scenario, codes), at the cost of walking the
  // moves without building the places before it; an empty Place (no miss) for
  // no moves.
  virtual LastPlace GetLastPlace(const Story& scenario, std::span<const std::string> codes) const = 0;
  // For each move, the place of `scenario` it reaches in GetStory(scenario,
  // codes), or null where that story shows the not-found place; nothing is
  // built, so it costs less than GetStory. The pointers are into `scenario`.
  virtual std::vector<const Place*> GetReachedPlaces(const Story& scenario,
                                                     std::span<const std::string> codes) const = 0;

  // `scenario` with its index.
  virtual IndexedStory Index(Story scenario) const = 0;
  // The same answers for scenario.Scenario, without normalising its codes
  // again; the places reached point into scenario.Scenario.
  virtual Story GetStory(const IndexedStory& scenario, std::span<const std::string> codes) const = 0;
  virtual LastPlace GetLastPlace(const IndexedStory& scenario, std::span<const std::string> codes) const = 0;
  virtual std::vector<const Place*> GetReachedPlaces(const IndexedStory& scenario,
                                                     std::span<const std::string> codes) const = 0;
  // A walk of `codes` through `scenario`, to add moves to.
  virtual std::unique_ptr<StoryWalk> Walk(const IndexedStory& scenario, std::span<const std::string> codes) const = 0;
};

}  // namespace hollowmark::storytelling
