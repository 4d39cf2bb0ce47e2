/*
 * Computes a team's story directly from the authored places and makes repeatable random input to
 * compare against. `plain::GetStory` takes the moves in order and carries four growing sets
 * between them: keys held, places whose doors were used, door codes closed and clue names given.
 * For each move it updates the door and key sets, asks `findResultPlace` whether the move gets in,
 * and lets `mapPlace` build what the team sees. `StoryGenerator` draws everything from one seeded
 * random source, so the same seed gives the same data only if its methods are called in the same
 * order.
 */
#pragma once

// For tests and benchmarks only: a plain transcription of the story engine's
// algorithm, kept as the reference the engine must equal, and generators of
// random stories and moves.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/modules/storytelling/story.h"

namespace hollowmark::storytelling::testing {

namespace plain {

// Every look-up scans the places and normalises both codes, as the algorithm
// is written; no index, no cache.
inline const Place* findPlace(const ICleaner& c, const Story& s, const std::string& code) {
  for (const Place& p : s.Places) {
    if (c.ClearCode(p.Code) == c.ClearCode(code)) return &p;
  }
  return nullptr;
}

// A move gets in only if its code is not closed, some place matches it, and that place is visible
// or the previous place has a door to it. Closed and door codes are compared as typed, while the
// place is found by normalised code: with "3" closed, "(3)" passes the first test.
inline const Place* findResultPlace(const ICleaner& c, const Story& s, const std::string& code,
                                    const Place* prevPlace,
                                    const std::set<std::string>& codesHidden) {
  // Checked before the look-up, so a closed code is refused even when its place is visible.
  if (codesHidden.count(code) > 0) return nullptr;
  bool open = false;
  // `prevPlace` is whatever the previous code names, even if that move was itself refused, so a
  // hidden place can open behind a not-found move.
  if (prevPlace != nullptr && prevPlace->Doors) {
    for (const Door& d : *prevPlace->Doors) {
      if (d.Code == code) open = true;
    }
  }
  const Place* place = nullptr;
  for (const Place& p : s.Places) {
    if (c.ClearCode(p.Code) == c.ClearCode(code)) {
      place = &p;
      break;
    }
  }
  if (place == nullptr) return nullptr;
  if (place->Hidden && !open) return nullptr;
  return place;
}

inline Place mapPlace(const ICleaner& c, const Place& place, const Place* nextPlace,
                      const std::set<std::string>& codesWithUseActions,
                      const std::set<std::string>& keys,
                      const std::set<std::string>& givenApplications) {
  std::vector<Application> applications;
  for (const Application& a : place.Applications) {
    if (givenApplications.count(a.Name) > 0) continue;
    applications.push_back(Application{c.ClearText(a.Name), a.Image});
  }
  std::vector<Door> doors;
  const bool useAction = codesWithUseActions.count(place.Code) > 0;
  // A move that names a place afterwards hides the doors here, so at most the end of a walk, or a
  // move followed by an unknown code, shows them. Once a door of this place was used they stay
  // hidden on later visits.
  if (!useAction && nextPlace == nullptr && place.Doors) {
    for (const Door& d : *place.Doors) {
      bool hasKeys = true;
      // nullopt and an empty list both leave `hasKeys` true; otherwise every listed key must be
      // held.
      if (d.Keys) {
        for (const Key& k : *d.Keys) {
          if (keys.count(k.Name) == 0) hasKeys = false;
        }
      }
      if (hasKeys) doors.push_back(Door{d.Code, d.Name, std::nullopt});
    }
  }
  Place out;
  out.Code = place.Code;
  out.Name = place.Name;
  out.Text = c.ClearText(place.Text);
  out.Image = place.Image;
  out.Hidden = false;
  out.Applications = applications;
  // Left unset when no door qualifies, so a team story never holds an empty door list.
  if (!doors.empty()) out.Doors = doors;
  return out;
}

inline Place buildNotFoundPlace(const std::string& code) {
  Place p;
  p.Code = code;
  p.Name = "Не найдено";
  p.Text = "Такой точки не существует.";
  return p;
}

// `reached`, when given, gets the place each move reaches, or null.
inline Story GetStory(const ICleaner& c, const Story& scenario,
                      std::span<const std::string> codes, std::vector<const Place*>* reached = nullptr) {
  std::set<std::string> keys, codesWithUseActions, codesHidden, givenApplications;
  Story result;
  const std::size_t n = codes.size();
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& code = codes[i];
    // The neighbours are resolved with `findPlace`, which ignores hidden and closed, because
    // taking a door depends on the place named and not on whether the move succeeded.
    const Place* prevPlace = i > 0 ? findPlace(c, scenario, codes[i - 1]) : nullptr;
    const Place* currentPlace = findPlace(c, scenario, code);
    // `n - 1` cannot wrap here: the loop body runs only when `n` is at least 1.
    const Place* nextPlace = i < n - 1 ? findPlace(c, scenario, codes[i + 1]) : nullptr;
    if (nextPlace != nullptr && currentPlace != nullptr && currentPlace->Doors) {
      bool taken = false;
      for (const Door& d : *currentPlace->Doors) {
        if (d.Code == nextPlace->Code) taken = true;
      }
      if (taken) {
        codesWithUseActions.insert(currentPlace->Code);
        for (const Door& d : *currentPlace->Doors) {
          // Closes every door of this place except those to the place taken. This happens before
          // the current move is resolved, so a place with doors to itself and to 2, left for 2,
          // closes its own code and is not found on this very move.
          if (d.Code != nextPlace->Code) codesHidden.insert(d.Code);
        }
      }
    }
    // Keys are collected before the move is judged. A refused place still hands them out, and a
    // place's own keys count for its own doors.
    if (currentPlace != nullptr && currentPlace->Keys) {
      for (const Key& k : *currentPlace->Keys) keys.insert(k.Name);
    }
    const Place* place = findResultPlace(c, scenario, code, prevPlace, codesHidden);
    if (reached != nullptr) reached->push_back(place);
    if (place == nullptr) {
      result.Places.push_back(buildNotFoundPlace(code));
      continue;
    }
    result.Places.push_back(
        mapPlace(c, *place, nextPlace, codesWithUseActions, keys, givenApplications));
    // Recorded after the place is built, so equal names within one place do not suppress each
    // other.
    for (const Application& a : result.Places.back().Applications) {
      givenApplications.insert(a.Name);
    }
  }
  return result;
}

}  // namespace plain

// ---- random stories ----

struct StoryShape {
  std::size_t places = 8;
  std::size_t maxDoors = 3;
  std::size_t maxClues = 2;
  std::size_t textLength = 12;  // about this many characters of text per place
  bool duplicateCodes = false;  // allow places with bytewise equal codes
};

class StoryGenerator {
 public:
  explicit StoryGenerator(std::uint64_t seed) : rng_(seed) {}

  Story MakeStory(const StoryShape& shape) {
    Story s;
    std::set<std::string> used;
    while (s.Places.size() < shape.places) {
      std::string code = placeCode(s.Places.size(), shape.places);
      // Cannot loop forever: up to 16 places draw from 23 distinct codes, and larger stories can
      // always fall back on a code numbered with the current index.
      if (!shape.duplicateCodes && !used.insert(code).second) continue;
      Place p;
      p.Code = code;
      p.Name = Numbered("Место ", s.Places.size());
      p.Text = text(shape.textLength);
      p.Image = chance(3) ? "" : Numbered("img", s.Places.size()) + ".png";
      p.Hidden = chance(3);
      const std::size_t clues = pick(shape.maxClues + 1);
      for (std::size_t i = 0; i < clues; ++i) p.Applications.push_back(clue());
      p.Keys = keyList();
      s.Places.push_back(std::move(p));
    }
    // A second pass, because a door may lead to any place, including one made after its own.
    for (Place& p : s.Places) {
      if (chance(5)) continue;  // no door list at all
      p.Doors.emplace();
      const std::size_t doors = pick(shape.maxDoors + 1);
      for (std::size_t i = 0; i < doors; ++i) {
        Door d;
        d.Code = doorCode(s);
        d.Name = Numbered("Дверь ", i);
        d.Keys = keyList();
        p.Doors->push_back(std::move(d));
      }
    }
    return s;
  }

  // Moves that exercise doors, hidden places, look-alike and differently
  // typed codes, unknown codes and returns to earlier places.
  std::vector<std::string> MakeMoves(const Story& s, std::size_t n) {
    std::vector<std::string> moves;
    const Place* here = nullptr;
    for (std::size_t i = 0; i < n; ++i) {
      std::string m;
      const int kind = static_cast<int>(pick(10));
      // A kind whose condition fails falls through to the next fitting branch. Kinds 0 to 3
      // without a usable door pick a random place instead, and in an empty story they retype the
      // last move or give an unknown code.
      if (kind <= 3 && here != nullptr && here->Doors && !here->Doors->empty()) {
        m = (*here->Doors)[pick(here->Doors->size())].Code;  // through a door
      } else if (kind <= 5 && !s.Places.empty()) {
        m = s.Places[pick(s.Places.size())].Code;
      } else if (kind == 6 && !moves.empty()) {
        m = moves[pick(moves.size())];  // back to an earlier place
      } else if (kind == 7 && !s.Places.empty()) {
        m = retype(s.Places[pick(s.Places.size())].Code);
      } else if (kind == 8) {
        m = unknownCode();
      } else if (!moves.empty()) {
        m = retype(moves.back());
      } else {
        m = unknownCode();
      }
      here = nullptr;
      // Matched byte for byte, so after a retyped code `here` is usually null and the next move
      // does not go through a door.
      for (const Place& p : s.Places) {
        if (p.Code == m) {
          here = &p;
          break;
        }
      }
      moves.push_back(std::move(m));
    }
    return moves;
  }

 private:
  // g++ 12 warns falsely (-Wrestrict) on "literal" + std::to_string(...).
  static std::string Numbered(std::string_view prefix, std::size_t n) {
    std::string s(prefix);
    s += std::to_string(n);
    return s;
  }

  // The distribution includes both ends, hence `n - 1`; zero is answered apart because it would
  // wrap. The standard leaves the distribution's method open, so a seed may give other stories
  // with another standard library.
  std::size_t pick(std::size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  bool chance(std::size_t one_in) { return pick(one_in) == 0; }

  std::string placeCode(std::size_t i, std::size_t total) {
    // Small stories draw from a tiny alphabet so that codes collide after
    // normalisation (Latin and Cyrillic look-alikes, case, hyphens,
    // brackets); large ones are mostly distinct.
    static const char* const kSmall[] = {"A1", "а1", "a1", "Б-10", "б10", "(Б10)", "[x5]", "х5",
                                         "HOME", "номе", "10", "1-0", "(1-0)", "20", "30", "K-2",
                                         "к2", "Dig", "([m3])", "m3", " 40", "40 ", ""};
    if (total <= 16 || chance(4)) return kSmall[pick(std::size(kSmall))];
    return Numbered(chance(2) ? "Т-" : "t", i);
  }

  // Needs at least one place in `s`. Of six draws, four copy a code exactly, one retypes it and
  // one names an unknown code, so some doors do not match their place byte for byte.
  std::string doorCode(const Story& s) {
    const std::size_t kind = pick(6);
    if (kind <= 3) return s.Places[pick(s.Places.size())].Code;
    if (kind == 4) return retype(s.Places[pick(s.Places.size())].Code);
    return unknownCode();
  }

  std::string retype(const std::string& code) {
    switch (pick(6)) {
      case 0: return "(" + code + ")";
      case 1: return "([" + code + "])";
      case 2: return " " + code + " ";
      case 3: return "-" + code;
      case 4: {
        std::string up;
        // Only ASCII letters change; the bytes of Cyrillic letters are copied as they are.
        for (char c : code) up.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c);
        return up;
      }
      default: return " (" + code + ")";
    }
  }

  // Just five codes, so a move can hit the same unknown code as a door or an earlier move.
  std::string unknownCode() { return Numbered("?", pick(5)); }

  Application clue() {
    static const char* const kNames[] = {"Карта", "Чек", "Дневник", "Карта ([А-1])",
                                         " Ключ ", "Письмо&<b>"};
    const char* name = kNames[pick(std::size(kNames))];
    return Application{name, std::string(name) + ".png"};
  }

  std::optional<std::vector<Key>> keyList() {
    // "Фонарь" and "фонарь" differ only in case, which catches a key comparison that is not exact.
    static const char* const kKeys[] = {"Фонарь", "Лестница", "Верёвка", "фонарь"};
    if (chance(3)) return std::nullopt;
    std::vector<Key> keys;
    const std::size_t n = pick(3);
    for (std::size_t i = 0; i < n; ++i) keys.push_back(Key{kKeys[pick(std::size(kKeys))]});
    return keys;
  }

  std::string text(std::size_t length) {
    static const char* const kWords[] = {"Иди", "в", "([А-12])", "подвал", "и", "смотри", "([b-1])",
                                         "направо", "  "};
    std::string t;
    // The size is in bytes: "Иди " already counts 7. The last word may overshoot the limit.
    while (t.size() < length) {
      t += kWords[pick(std::size(kWords))];
      t += ' ';
    }
    return t;
  }

  std::mt19937_64 rng_;
};

}  // namespace hollowmark::storytelling::testing
