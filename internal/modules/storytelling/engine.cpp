#include "internal/modules/storytelling/engine.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace hollowmark::storytelling {

namespace {

constexpr std::string_view kNotFoundText = "Такой точки не существует.";

// Door lists up to this length are scanned; longer ones get a hash set.
constexpr std::size_t kDoorScanLimit = 8;

using TextSet = std::unordered_set<std::string_view>;

// What one call knows about a place that some move names. Built lazily, so a
// call pays only for the places its moves reach.
struct PlaceState {
  const Place* place = nullptr;
  bool keysCollected = false;
  // The place was left through one of its doors (its Code is in
  // codesWithUseActions). Place codes that are equal bytewise normalise
  // alike, so the first such place stands for all of them.
  bool usedAction = false;
  // codesHidden holds every door code of this place except `openDoor`
  // (closedAll false) or all of them (closedAll true); set once a door is
  // taken, so each door list is walked at most twice per call.
  bool closedSome = false;
  bool closedAll = false;
  std::string_view openDoor;
  std::optional<TextSet> doorCodes;
  std::optional<std::string> text;                       // ClearText of Text
  std::optional<std::vector<std::string>> clueNames;     // ClearText of each clue name
};

// givenApplications_ views the slots' clue names: a slot moved as its vector
// grows (push) must keep their buffers.
static_assert(std::is_nothrow_move_constructible_v<PlaceState>);

// One call of GetStory: the four sets of the algorithm and the per-place
// caches. Lives for the call only, or, over an indexed story, as long as a
// kept walk (keptWalk) that adds moves one by one.
class walk {
 public:
  walk(const ICleaner& cleaner, const Story& scenario, std::span<const std::string> codes)
      : cleaner_(cleaner), codes_(codes.begin(), codes.end()) {
    resolve(scenario);
  }
  walk(const ICleaner& cleaner, const IndexedStory& scenario, std::span<const std::string> codes)
      : cleaner_(cleaner), index_(&scenario) {
    codes_.reserve(codes.size());
    moveSlot_.reserve(codes.size());
    for (const std::string& code : codes) push(code);
  }

  // One more move of an indexed story; `code` must outlive the walk.
  void push(const std::string& code) {
    codes_.push_back(code);
    auto [seen, first] = slotByMove_.try_emplace(code, 0);
    if (first) {
      auto known = index_->NormalisedCode.find(code);
      auto [it, fresh] = slotByCode_.try_emplace(
          known != index_->NormalisedCode.end() ? known->second : cleaner_.ClearCode(code),
          static_cast<std::uint32_t>(slots_.size()));
      if (fresh) {
        PlaceState& s = slots_.emplace_back();
        if (auto p = index_->FirstPlace.find(it->first); p != index_->FirstPlace.end()) {
          s.place = &index_->Scenario.Places[p->second];
        }
      }
      seen->second = it->second;
    }
    moveSlot_.push_back(seen->second);
  }

  Story run() {
    Story result;
    result.Places.reserve(codes_.size());
    for (std::size_t i = 0; i < codes_.size(); ++i) {
      PlaceState* reached = step(i);
      result.Places.push_back(reached == nullptr ? buildNotFoundPlace(codes_[i]) : mapPlace(*reached, hasNext(i)));
    }
    return result;
  }

  // The last place of run(), the earlier ones walked but not built. The
  // newest move is walked without changing the walk, since the move pushed
  // after it decides the door it takes; the moves before it are walked for
  // good, each once however often this is called.
  LastPlace runLast() {
    for (; walked_ + 1 < codes_.size(); ++walked_) {
      if (PlaceState* reached = step(walked_)) remember(*reached, shownClues(*reached));
    }
    const std::size_t last = codes_.size() - 1;
    PlaceState* reached = findResultPlace(last, last > 0 ? findPlace(last - 1) : nullptr);
    LastPlace out;
    out.Missed = reached == nullptr;
    out.Shown = out.Missed ? buildNotFoundPlace(codes_[last]) : mapPlace(*reached, false, false);
    return out;
  }

  // Where each move of run() leads, the places not built.
  std::vector<const Place*> runReached() {
    std::vector<const Place*> out;
    out.reserve(codes_.size());
    for (std::size_t i = 0; i < codes_.size(); ++i) {
      PlaceState* reached = step(i);
      out.push_back(reached == nullptr ? nullptr : reached->place);
    }
    return out;
  }

 private:
  // Walks move i: the door it takes to the next move's place and the keys
  // of its place; gives the place it leads to (none when not found).
  PlaceState* step(std::size_t i) {
    PlaceState* prevPlace = i > 0 ? findPlace(i - 1) : nullptr;
    PlaceState* currentPlace = findPlace(i);
    PlaceState* nextPlace = i + 1 < codes_.size() ? findPlace(i + 1) : nullptr;

    if (currentPlace != nullptr && nextPlace != nullptr && hasDoor(*currentPlace, nextPlace->place->Code)) {
      takeDoor(*currentPlace, nextPlace->place->Code);
    }
    if (currentPlace != nullptr && !currentPlace->keysCollected) {
      currentPlace->keysCollected = true;
      if (const auto& ks = currentPlace->place->Keys) {
        for (const Key& k : *ks) keys_.insert(k.Name);
      }
    }
    return findResultPlace(i, prevPlace);
  }

  // Whether a move follows move i and reaches a place.
  bool hasNext(std::size_t i) { return i + 1 < codes_.size() && findPlace(i + 1) != nullptr; }

  // Finds, for every distinct normalised move, the first place whose
  // normalised code equals it. Each place code is normalised at most once,
  // and the scan stops once every move has its place.
  void resolve(const Story& scenario) {
    moveSlot_.reserve(codes_.size());
    for (std::string_view code : codes_) {
      auto [seen, first] = slotByMove_.try_emplace(code, 0);
      if (first) {
        auto [it, fresh] = slotByCode_.try_emplace(cleaner_.ClearCode(code), static_cast<std::uint32_t>(slots_.size()));
        if (fresh) slots_.emplace_back();
        seen->second = it->second;
      }
      moveSlot_.push_back(seen->second);
    }
    std::size_t unresolved = slots_.size();
    for (const Place& p : scenario.Places) {
      if (unresolved == 0) break;
      auto it = slotByCode_.find(cleaner_.ClearCode(p.Code));
      if (it == slotByCode_.end() || slots_[it->second].place != nullptr) continue;
      slots_[it->second].place = &p;
      --unresolved;
    }
  }

  // The first place whose normalised code equals that of move i, or none.
  PlaceState* findPlace(std::size_t i) {
    PlaceState& s = slots_[moveSlot_[i]];
    return s.place != nullptr ? &s : nullptr;
  }

  // Whether the place has a door whose Code is exactly `code`.
  static bool hasDoor(PlaceState& s, std::string_view code) {
    if (!s.place->Doors) return false;
    const auto& doors = *s.place->Doors;
    if (doors.size() <= kDoorScanLimit) {
      for (const Door& d : doors) {
        if (d.Code == code) return true;
      }
      return false;
    }
    if (!s.doorCodes) {
      s.doorCodes.emplace();
      s.doorCodes->reserve(doors.size());
      for (const Door& d : doors) s.doorCodes->insert(d.Code);
    }
    return s.doorCodes->contains(code);
  }

  // The door to `next` is taken: every other door of the place closes.
  void takeDoor(PlaceState& s, std::string_view next) {
    s.usedAction = true;
    if (s.closedAll) return;
    if (!s.closedSome) {
      for (const Door& d : *s.place->Doors) {
        if (d.Code != next) codesHidden_.insert(d.Code);
      }
      s.closedSome = true;
      s.openDoor = next;
    } else if (next != s.openDoor) {
      codesHidden_.insert(s.openDoor);
      s.closedAll = true;
    }
  }

  // The place move i leads to, or none.
  PlaceState* findResultPlace(std::size_t i, PlaceState* prevPlace) {
    const std::string_view code = codes_[i];
    if (codesHidden_.contains(code)) return nullptr;
    PlaceState* found = findPlace(i);
    if (found == nullptr) return nullptr;
    if (found->place->Hidden) {
      const bool open = prevPlace != nullptr && hasDoor(*prevPlace, code);
      if (!open) return nullptr;
    }
    return found;
  }

  // The clues the place shows on this visit, by index. Shown clues are
  // remembered by their shown names but tested by their stored ones, and only
  // after the whole place (remember): a clue listed twice in one place shows twice.
  std::vector<std::size_t> shownClues(PlaceState& s) {
    const Place& p = *s.place;
    if (!s.clueNames) {
      s.clueNames.emplace();
      s.clueNames->reserve(p.Applications.size());
      for (const Application& a : p.Applications) s.clueNames->push_back(cleaner_.ClearText(a.Name));
    }
    std::vector<std::size_t> shown;
    for (std::size_t j = 0; j < p.Applications.size(); ++j) {
      if (!givenApplications_.contains(p.Applications[j].Name)) shown.push_back(j);
    }
    return shown;
  }
  void remember(PlaceState& s, const std::vector<std::size_t>& shown) {
    for (std::size_t j : shown) givenApplications_.insert((*s.clueNames)[j]);
  }

  // The copy of a reached place that a team may see; `keep` false leaves the
  // walk as it was (the keys of the place itself still open its doors).
  Place mapPlace(PlaceState& s, bool hasNext, bool keep = true) {
    const Place& p = *s.place;
    if (!s.text) s.text = cleaner_.ClearText(p.Text);

    Place out;
    out.Code = p.Code;
    out.Name = p.Name;
    out.Text = *s.text;
    out.Image = p.Image;
    const std::vector<std::size_t> shown = shownClues(s);
    for (std::size_t j : shown) {
      out.Applications.push_back(Application{(*s.clueNames)[j], p.Applications[j].Image});
    }
    if (keep) remember(s, shown);

    if (!s.usedAction && !hasNext && p.Doors) {
      std::vector<Door> doors;
      for (const Door& d : *p.Doors) {
        if (hasKeys(d, p)) doors.push_back(Door{d.Code, d.Name, std::nullopt});
      }
      if (!doors.empty()) out.Doors = std::move(doors);
    }
    return out;
  }

  // Whether the keys collected, with those of `here`, open the door.
  bool hasKeys(const Door& d, const Place& here) const {
    if (!d.Keys) return true;
    for (const Key& k : *d.Keys) {
      if (keys_.contains(k.Name)) continue;
      if (!here.Keys || std::find(here.Keys->begin(), here.Keys->end(), k) == here.Keys->end()) return false;
    }
    return true;
  }

  static Place buildNotFoundPlace(std::string_view code) {
    Place p;
    p.Code = code;
    p.Name = kNotFoundName;
    p.Text = kNotFoundText;
    return p;
  }

  const ICleaner& cleaner_;
  const IndexedStory* index_ = nullptr;  // for push
  std::vector<std::string_view> codes_;
  std::vector<PlaceState> slots_;        // one per distinct normalised move
  std::vector<std::uint32_t> moveSlot_;  // move index -> slot
  std::unordered_map<std::string_view, std::uint32_t> slotByMove_;  // by move as typed
  std::unordered_map<std::string, std::uint32_t> slotByCode_;       // by normalised move
  std::size_t walked_ = 0;  // moves runLast has walked for good
  TextSet keys_;
  TextSet codesHidden_;
  TextSet givenApplications_;  // views into the slots' clueNames
};

// A walk kept between moves: it owns the moves it walked.
class keptWalk final : public StoryWalk {
 public:
  keptWalk(const ICleaner& cleaner, const IndexedStory& scenario, std::span<const std::string> codes)
      : moves_(codes.begin(), codes.end()), walk_(cleaner, scenario, {}) {
    for (const std::string& code : moves_) walk_.push(code);
  }

  bool Walked(std::span<const std::string> codes) const override { return std::ranges::equal(moves_, codes); }
  LastPlace Add(std::string_view code) override {
    walk_.push(moves_.emplace_back(code));
    return walk_.runLast();
  }
  std::size_t Moves() const override { return moves_.size(); }

 private:
  std::deque<std::string> moves_;  // the walk's views point into it
  walk walk_;
};

// The story engine: recomputes a team's story from scratch on every call
// but a kept walk's.
class story final : public IStory {
 public:
  explicit story(const ICleaner& cleaner) : cleaner(cleaner) {}

  Story GetStory(const Story& scenario, std::span<const std::string> codes) const override {
    if (codes.empty()) return Story{};
    return walk(cleaner, scenario, codes).run();
  }

  LastPlace GetLastPlace(const Story& scenario, std::span<const std::string> codes) const override {
    if (codes.empty()) return LastPlace{};
    return walk(cleaner, scenario, codes).runLast();
  }

  std::vector<const Place*> GetReachedPlaces(const Story& scenario, std::span<const std::string> codes) const override {
    if (codes.empty()) return {};
    return walk(cleaner, scenario, codes).runReached();
  }

  IndexedStory Index(Story scenario) const override {
    IndexedStory out;
    out.Scenario = std::move(scenario);
    const auto& places = out.Scenario.Places;
    for (std::uint32_t i = 0; i < places.size(); ++i) {
      auto [written, fresh] = out.NormalisedCode.try_emplace(places[i].Code);
      if (fresh) written->second = cleaner.ClearCode(places[i].Code);
      out.FirstPlace.try_emplace(written->second, i);  // the first keeps it
    }
    return out;
  }

  Story GetStory(const IndexedStory& scenario, std::span<const std::string> codes) const override {
    if (codes.empty()) return Story{};
    return walk(cleaner, scenario, codes).run();
  }

  LastPlace GetLastPlace(const IndexedStory& scenario, std::span<const std::string> codes) const override {
    if (codes.empty()) return LastPlace{};
    return walk(cleaner, scenario, codes).runLast();
  }

  std::vector<const Place*> GetReachedPlaces(const IndexedStory& scenario,
                                             std::span<const std::string> codes) const override {
    if (codes.empty()) return {};
    return walk(cleaner, scenario, codes).runReached();
  }

  std::unique_ptr<StoryWalk> Walk(const IndexedStory& scenario, std::span<const std::string> codes) const override {
    return std::make_unique<keptWalk>(cleaner, scenario, codes);
  }

 private:
  const ICleaner& cleaner;
};

}  // namespace

std::unique_ptr<IStory> NewStory(const ICleaner& cleaner) {
  return std::make_unique<story>(cleaner);
}

}  // namespace hollowmark::storytelling
