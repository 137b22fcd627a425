#include "sim/description.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <optional>

#include "inc/brdtypes.h"
#include "sim/flash_parts.h"
#include "varix/pci.h"

namespace varix::sim {

namespace {

constexpr uint32_t M = 1024 * 1024;
constexpr uint32_t kMaxBus = 127;
constexpr uint32_t kMaxSlot = 31;
constexpr uint32_t kFirstDefaultSlot = 3;
// The revision text is "OS QUOR-1x0 V" followed by osrev in a 40-byte field.
constexpr size_t kMaxOsrev = 26;

// from_chars takes no sign for an unsigned type, and the end check refuses trailing text, so "-1",
// "+1" and "12a" all fail, as does a value beyond 32 bits.
std::optional<uint32_t> Decimal(std::string_view text) {
  uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Takes the digits without their 0x, which callers strip, as from_chars would stop at the x. Nine
// significant digits overflow and give nullopt.
std::optional<uint32_t> Hex(std::string_view digits) {
  uint32_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
    return std::nullopt;
  }
  return value;
}

// A bare "0x" is no prefix here; ParseBank then hands it to Decimal, which stops at the x and
// refuses it.
bool StartsWithHexPrefix(std::string_view text) {
  return text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
}

// Each key's parser stores the value or says what it expected.
using KeyParser = bool (*)(std::string_view value, CardParams& card, std::string* expected);

template <typename T>
struct Choice {
  std::string_view name;
  T value;
};

// One of a fixed set of words (an array of Choice<T>); `expected` lists them.
template <typename T, typename Choices>
bool Choose(std::string_view value, const Choices& choices, T* out, std::string* expected) {
  // `T` comes from `out`, so a table must hold the type of the field it fills. On a miss `out`
  // keeps its value.
  for (const Choice<T>& choice : choices) {
    if (value == choice.name) {
      *out = choice.value;
      return true;
    }
  }
  expected->clear();
  const size_t n = std::size(choices);
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) *expected += i + 1 < n ? ", " : " or ";
    *expected += choices[i].name;
  }
  return false;
}

constexpr uint32_t Subsystem(const BoardKind& board) {
  // The subsystem ID fills the upper 16 bits and the vendor the lower, the order of the 0xSSSSVVVV
  // form.
  return uint32_t{board.subsystem_id} << 16 | VARIX_PCI_SUBVENDOR;
}

bool ParseBoard(std::string_view value, CardParams& card, std::string* expected) {
  static constexpr auto kBoards = [] {
    std::array<Choice<uint32_t>, kBoardModels.size()> boards{};
    for (size_t i = 0; i < boards.size(); ++i)
      boards[i] = {kBoardModels[i].name, Subsystem(kBoardModels[i])};
    return boards;
  }();
  // Exactly eight digits after 0x, stored as given without a lookup in the board table. Bad digits
  // fall through to Choose, whose miss builds the message.
  if (StartsWithHexPrefix(value) && value.size() == 10) {
    if (auto subsystem = Hex(value.substr(2))) {
      card.subsystem = *subsystem;
      return true;
    }
  }
  if (Choose(value, kBoards, &card.subsystem, expected)) return true;
  *expected += " or 0xSSSSVVVV";
  return false;
}

bool ParseRam(std::string_view value, CardParams& card, std::string* expected) {
  static constexpr Choice<uint32_t> kSizes[] = {{"4M", 4 * M}, {"16M", 16 * M}};
  return Choose(value, kSizes, &card.ram_size, expected);
}

bool ParseOs(std::string_view value, CardParams& card, std::string* expected) {
  static constexpr Choice<OsMode> kModes[] = {
      {"running", OsMode::Running},
      {"monitor", OsMode::Monitor},
      {"hung", OsMode::Hung},
      {"hung-always", OsMode::HungAlways}};
  return Choose(value, kModes, &card.os, expected);
}

bool ParseTimer(std::string_view value, CardParams& card, std::string* expected) {
  static constexpr Choice<uint32_t> kTimer[] = {{"run", 1}, {"stop", 0}};
  return Choose(value, kTimer, &card.timer_runs, expected);
}

bool ParseBank(std::string_view value, CardParams& card, std::string* expected) {
  // ParseCard sets the bridge before it runs any key parser, so this test holds wherever the key
  // stands.
  if (card.bridge != Bridge::Tx49) {
    *expected = "no bank register: it exists on tx49 cards only";
    return false;
  }
  auto bank = StartsWithHexPrefix(value) ? Hex(value.substr(2)) : Decimal(value);
  if (bank && *bank <= 0xFF) {
    card.bank = *bank;
    return true;
  }
  *expected = "a byte, 0 to 255 or 0x00 to 0xFF";
  return false;
}

bool ParseFlash(std::string_view value, CardParams& card, std::string* expected) {
  if (card.bridge != Bridge::Gt64115) {
    *expected = "no flash part: tx49 cards have none";
    return false;
  }
  // Only a part whose two devices fit the card's 1 MB flash window.
  if (auto part = FindFlashPart(value); part && FitsCardWindow(FlashParts()[*part])) {
    card.flash_part = *part;
    return true;
  }
  *expected = "a flash part:";
  for (const FlashPart& part : FlashParts()) {
    if (FitsCardWindow(part)) *expected += std::string(" ") + part.name;
  }
  return false;
}

bool ParseAxes(std::string_view value, CardParams& card, std::string* expected) {
  auto axes = Decimal(value);
  if (axes && *axes >= 1 && *axes <= 18) {
    card.axes = *axes;
    return true;
  }
  *expected = "1 to 18";
  return false;
}

bool ParseOsrev(std::string_view value, CardParams& card, std::string* expected) {
  bool printable = std::all_of(value.begin(), value.end(), [](char c) {
    // Bytes above 0x7F fail whether char is signed or not: they are either negative or greater
    // than '~'.
    return c > ' ' && c <= '~' && c != ',' && c != ';';
  });
  // The 13 characters of the fixed prefix, 26 of osrev and a terminating zero make exactly 40.
  if (!value.empty() && value.size() <= kMaxOsrev && printable) {
    // Clearing first matters because copy() adds no terminator: over the default "2.53", a value
    // of "3" would otherwise read "3.53".
    std::memset(card.osrev, 0, sizeof card.osrev);
    value.copy(card.osrev, value.size());
    return true;
  }
  *expected = "1 to 26 characters without blanks, commas or semicolons";
  return false;
}

bool ParseSysfile(std::string_view value, CardParams& card, std::string* expected) {
  static constexpr Choice<uint32_t> kLoaded[] = {{"0", 0}, {"1", 1}};
  return Choose(value, kLoaded, &card.sysfile, expected);
}

// A decimal number from `low` to `high`, optionally signed.
std::optional<int64_t> Bounded(std::string_view value, int64_t low, int64_t high,
                               std::string* expected) {
  // 64 bits hold any int32_t limit, so a value such as 3000000000 is parsed and then refused by
  // range instead of being cut by the callers' casts.
  int64_t number = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
  if (!value.empty() && ec == std::errc() && end == value.data() + value.size() && number >= low &&
      number <= high)
    return number;
  *expected = std::to_string(low) + " to " + std::to_string(high);
  return std::nullopt;
}

constexpr int64_t kMaxKnobMs = 60000;

bool ParseRefuse(std::string_view value, CardParams& card, std::string* expected) {
  auto opcode = Bounded(value, 1, INT32_MAX, expected);
  if (opcode) card.refuse_opcode = static_cast<int32_t>(*opcode);
  return opcode.has_value();
}

bool ParseZcode(std::string_view value, CardParams& card, std::string* expected) {
  auto code = Bounded(value, INT32_MIN, INT32_MAX, expected);
  // Replaces the range text from Bounded, because zero lies inside the range yet is refused too.
  if (!code || *code == 0) {
    *expected = "a code other than 0, " + std::to_string(INT32_MIN) + " to " +
                std::to_string(INT32_MAX);
    return false;
  }
  card.z_code = static_cast<int32_t>(*code);
  return true;
}

bool ParseLate(std::string_view value, CardParams& card, std::string* expected) {
  auto ms = Bounded(value, 0, kMaxKnobMs, expected);
  if (ms) card.answer_delay_ms = static_cast<uint32_t>(*ms);
  return ms.has_value();
}

bool ParseIrq(std::string_view value, CardParams& card, std::string* expected) {
  auto ms = Bounded(value, 1, kMaxKnobMs, expected);
  if (ms) card.irq_period_ms = static_cast<uint32_t>(*ms);
  return ms.has_value();
}

// ParseCard looks keys up here and KeyNames lists them in this order for the unknown-key message,
// so a new row serves both.
constexpr struct {
  std::string_view key;
  KeyParser parse;
} kKeys[] = {
    {"board", ParseBoard},   {"ram", ParseRam},     {"os", ParseOs},
    {"timer", ParseTimer},   {"bank", ParseBank},   {"flash", ParseFlash},
    {"axes", ParseAxes},     {"osrev", ParseOsrev}, {"sysfile", ParseSysfile},
    {"refuse", ParseRefuse}, {"zcode", ParseZcode}, {"late", ParseLate},
    {"irq", ParseIrq},
};

std::string KeyNames() {
  std::string names;
  for (size_t i = 0; i < std::size(kKeys); ++i) {
    if (i > 0) names += i + 1 < std::size(kKeys) ? ", " : " or ";
    names += kKeys[i].key;
  }
  return names;
}

// The board of a card that names none: the first model of its bridge.
constexpr uint32_t DefaultSubsystem(Bridge bridge) {
  const uint32_t id = bridge == Bridge::Gt64115 ? VARIX_PCI_ID_GT64115 : VARIX_PCI_ID_TX49;
  return Subsystem(*std::find_if(kBoardModels.begin(), kBoardModels.end(),
                                 [id](const BoardKind& board) { return board.bridge == id; }));
}
// Forces both lookups at compile time: a bridge with no row in kBoardModels would dereference
// end(), which is no constant expression, and the build stops.
static_assert(DefaultSubsystem(Bridge::Gt64115) != 0 && DefaultSubsystem(Bridge::Tx49) != 0);

CardParams DefaultCard(Bridge bridge) {
  // Bus and slot are not chosen here: ParseCard or PlaceCards sets them.
  CardParams card{};
  card.bridge = bridge;
  card.subsystem = DefaultSubsystem(bridge);
  card.ram_size = (bridge == Bridge::Gt64115 ? 4 : 16) * M;
  card.os = OsMode::Running;
  card.timer_runs = 1;
  card.bank = 2;
  card.flash_part = *FindFlashPart(kDefaultFlashPart);
  card.axes = 18;
  card.sysfile = 0;
  std::strcpy(card.osrev, "2.53");
  return card;
}

// Empty pieces are kept, so "a;;b" gives three and empty text gives one. That makes items[0] valid
// in ParseCard, and a trailing semicolon an error, as the empty card has no known bridge. The
// views point into the caller's text.
std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// Parses one card; `placed` says whether it named its bus and slot.
bool ParseCard(std::string_view text, const std::string& where, CardParams* card, bool* placed,
               std::string* error) {
  std::vector<std::string_view> items = Split(text, ',');
  std::string_view head = items[0];
  // Without '@', find gives npos and substr takes the whole head. "gt64115@" is longer than its
  // bridge, so it counts as placed and then fails for want of numbers.
  std::string_view bridge = head.substr(0, head.find('@'));
  if (bridge == "gt64115") {
    *card = DefaultCard(Bridge::Gt64115);
  } else if (bridge == "tx49") {
    *card = DefaultCard(Bridge::Tx49);
  } else {
    *error = where + "unknown bridge '" + std::string(bridge) + "' (expected gt64115 or tx49)";
    return false;
  }

  *placed = bridge.size() < head.size();
  if (*placed) {
    std::string_view place = head.substr(bridge.size() + 1);
    size_t colon = place.find(':');
    std::string quoted = "'" + std::string(head) + "': ";
    auto bus = Decimal(place.substr(0, colon));
    // A missing colon makes the slot empty, which Decimal refuses; in "1:5:2" the slot text is
    // "5:2" and fails as well.
    auto slot = Decimal(colon == std::string_view::npos ? "" : place.substr(colon + 1));
    if (!bus || !slot) {
      *error = where + quoted + "expected @bus:slot with decimal numbers";
      return false;
    }
    card->bus = *bus;
    card->slot = *slot;
    if (card->bus > kMaxBus) {
      *error = where + quoted + "bus " + std::to_string(card->bus) + " is outside 0 to 127";
      return false;
    }
    if (card->slot > kMaxSlot) {
      *error = where + quoted + "slot " + std::to_string(card->slot) + " is outside 0 to 31";
      return false;
    }
  }

  std::vector<std::string_view> seen;
  for (size_t i = 1; i < items.size(); ++i) {
    std::string_view item = items[i];
    // The first '=' divides the item, so a value may hold more: "osrev=a=b" sets "a=b".
    size_t equals = item.find('=');
    if (equals == std::string_view::npos) {
      *error = where + "'" + std::string(item) + "': expected key=value";
      return false;
    }
    std::string_view key = item.substr(0, equals);
    std::string_view value = item.substr(equals + 1);
    std::string named = where + "key '" + std::string(key) + "', value '" + std::string(value) + "': ";
    auto entry = std::find_if(std::begin(kKeys), std::end(kKeys),
                              [&](const auto& k) { return k.key == key; });
    if (entry == std::end(kKeys)) {
      *error = named + "unknown key (expected " + KeyNames() + ")";
      return false;
    }
    // Each parser writes a field of its own and reads at most the bridge, so with repeats refused
    // the order of keys has no effect.
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) {
      *error = named + "the key is given twice";
      return false;
    }
    seen.push_back(key);
    std::string expected;
    if (!entry->parse(value, *card, &expected)) {
      *error = named + "expected " + expected;
      return false;
    }
  }
  return true;
}

// Explicit places first, then the default slots, so that a card placed
// later in the text keeps its slot.
bool PlaceCards(std::vector<CardParams>& cards, const std::vector<bool>& placed,
                std::string* error) {
  // Cards without a place are skipped: their bus and slot are not assigned yet. `j` stays below
  // `i`, so the message names the earlier card first.
  for (size_t i = 0; i < cards.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      if (placed[i] && placed[j] && cards[i].bus == cards[j].bus && cards[i].slot == cards[j].slot) {
        *error = "VARIX_SIM: cards " + std::to_string(j + 1) + " and " + std::to_string(i + 1) +
                 " are both in bus " + std::to_string(cards[i].bus) + " slot " +
                 std::to_string(cards[i].slot);
        return false;
      }
    }
  }
  // Looks at explicit places on bus 0 only. Slots handed out below need no entry, as `next` moves
  // past each one.
  auto taken = [&](uint32_t slot) {
    for (size_t j = 0; j < cards.size(); ++j) {
      if (placed[j] && cards[j].bus == 0 && cards[j].slot == slot) return true;
    }
    return false;
  };
  std::vector<bool> done = placed;
  // For "gt64115;tx49@0:3;gt64115" the second card holds slot 3, so the first gets 4 and the third
  // 5.
  uint32_t next = kFirstDefaultSlot;
  for (size_t i = 0; i < cards.size(); ++i) {
    if (done[i]) continue;
    while (next <= kMaxSlot && taken(next)) ++next;
    if (next > kMaxSlot) {
      *error = "VARIX_SIM: card " + std::to_string(i + 1) + ": no free slot left on bus 0";
      return false;
    }
    cards[i].bus = 0;
    cards[i].slot = next++;
    done[i] = true;
  }
  return true;
}

}  // namespace

bool IsValidMachineName(std::string_view name) {
  return !name.empty() && name.size() <= 64 && std::all_of(name.begin(), name.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '_' || c == '-' || c == '.';
         });
}

bool ParseDescription(std::string_view text, MachineDescription* out, std::string* error) {
  *out = MachineDescription{};
  if (text == "none") return true;
  constexpr std::string_view kAttach = "attach:";
  if (text.starts_with(kAttach)) {
    std::string_view name = text.substr(kAttach.size());
    // The name takes all the rest of the text, so "attach:a;tx49" is refused for its semicolon:
    // attaching and describing cards don't mix.
    if (!IsValidMachineName(name)) {
      *error = "VARIX_SIM: attach: machine name '" + std::string(name) +
               "': expected 1 to 64 letters, digits, '_', '-' or '.'";
      return false;
    }
    out->attach = name;
    return true;
  }
  // Caught here for a clearer message; Split would yield one empty card and an unknown bridge ''.
  if (text.empty()) {
    *error = "VARIX_SIM is empty: expected none, attach:NAME or a list of cards";
    return false;
  }

  std::vector<std::string_view> texts = Split(text, ';');
  if (texts.size() > kMaxCards) {
    *error = "VARIX_SIM: " + std::to_string(texts.size()) + " cards given, a machine holds at most " +
             std::to_string(kMaxCards);
    return false;
  }
  std::vector<CardParams> cards(texts.size());
  std::vector<bool> placed(texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    std::string where = "VARIX_SIM: card " + std::to_string(i + 1) + ": ";
    // vector<bool> elements have no address to pass, hence the local.
    bool card_placed = false;
    if (!ParseCard(texts[i], where, &cards[i], &card_placed, error)) return false;
    placed[i] = card_placed;
  }
  if (!PlaceCards(cards, placed, error)) return false;
  out->cards = std::move(cards);
  return true;
}

bool DescriptionFromEnvironment(MachineDescription* out, std::string* error) {
  const char* text = std::getenv("VARIX_SIM");
  // An unset variable gives one gt64115 card, which lands on bus 0 slot 3; a set but empty one
  // goes through as it is and is refused.
  return ParseDescription(text != nullptr ? text : "gt64115", out, error);
}

}  // namespace varix::sim
