/*
 * Gives this computer its identity for schedules: the id comes from the settings or is made and
 * saved there, and the name is read from the system on each call.
 */
#include "engine/schedule/computer.h"

#include <unistd.h>

#include <climits>

#include "base/utf8.h"
#include "base/uuid.h"
#include "engine/settings.h"
#include "runes/runes.h"

namespace ostrel::engine::schedule {

namespace {

constexpr std::string_view kComputerSetting = "computer_id";
constexpr size_t kMaxNameRunes = 100;

}  // namespace

base::Result<Computer> ThisComputer(const base::Context& ctx, account::AccountService& accounts,
                                    Store& store) {
  Computer computer{.name = ComputerName("Computer")};
  auto id = accounts.LoadSetting(ctx, kComputerSetting);
  if (id) {
    computer.id = *id;
    return computer;
  }
  // Only a missing setting leads to a new id; after any other error, a new one would cut this
  // computer off from schedules that name the kept id.
  if (!id.error().Is(kNoRows)) return base::Fail(id.error());
  computer.id = base::Uuid::NewRandom().String();
  if (auto s = SaveSetting(ctx, store, kComputerSetting, computer.id); !s)
    return base::Fail(s.error());
  return computer;
}

std::string ComputerName(std::string_view fallback) {
  // Zeroed and one byte larger than what gethostname may fill, so the text ends in a NUL even when
  // cut.
  char host[HOST_NAME_MAX + 1] = {};
  std::string_view name;
  if (::gethostname(host, sizeof(host) - 1) == 0) name = runes::TrimSpace(host);
  name = name.substr(0, name.find('.'));
  if (name.empty()) return std::string(fallback);
  return std::string(base::TruncateRunes(name, kMaxNameRunes));
}

}  // namespace ostrel::engine::schedule
