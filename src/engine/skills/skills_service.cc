/*
 * Serves skills from two sources through one set of requests: those embedded in the engine, and
 * those an organization keeps in the cloud. The id prefix "built-in/" tells them apart; built-in
 * skills can be switched on and off in the local store, while saving over, sharing or deleting
 * them is refused. Toolset gathers what a turn may use and puts the files of organization skills
 * in a memory cache, from which ReadFile later answers without a cloud call. mu_ guards that
 * cache, and switching_ the change of the built-in switches. Requests that change skills hold a
 * DropAfter guard on the kept list that Toolset reads.
 */
#include "engine/skills/skills_service.h"

#include <fcntl.h>
#include <google/protobuf/util/time_util.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/log.h"
#include "cloud/organization_access.h"
#include "cloud/pages.h"
#include "document/zip.h"
#include "engine/errors.h"
#include "engine/skills/embedded.h"
#include "engine/synced_settings.h"
#include "runes/runes.h"
#include "skill/tools.h"

namespace ostrel::engine::skills {

namespace cv1 = ostrel::v1;
using google::protobuf::util::TimeUtil;

namespace {

// Part of the id only: BuiltInListed adds it and FindBuiltIn strips it, while the stored list of
// switched-off skills holds bare names.
constexpr std::string_view kBuiltInPrefix = "built-in/";

base::Error ErrBuiltIn() {
  return base::Error::Rpc(base::Code::kFailedPrecondition,
                          "built_in_skill: built-in skills cannot be changed");
}

// One answer for a path that is missing, not a regular file, too large or failing midway, so the
// app has a single case to handle.
base::Error Unreadable() {
  return Failed(base::Code::kInvalidArgument, "skill_file_unreadable", "the file cannot be read");
}

// A validation failure as the app's refusal; anything else is hidden.
base::Error InvalidSkill(const base::Error& err) {
  if (skill::IsInvalid(err)) return base::Error::Rpc(base::Code::kInvalidArgument, err.Message());
  return Internal(err);
}

v1::Skill EngineSkill(const cv1::Skill& s) {
  v1::Skill out;
  out.set_id(s.id());
  out.set_name(s.name());
  out.set_description(s.description());
  out.set_version(static_cast<uint32_t>(s.version()));
  bool mine = s.access() == cv1::ACCESS_LEVEL_OWNER;
  out.set_mine(mine);
  // A skill the person owns shows as enabled whatever its disabled flag says; the flag counts only
  // for skills of others.
  out.set_enabled(mine || !s.disabled());
  // 0 means that the cloud gave no time.
  out.set_updated_at_ms(s.has_updated_at() ? TimeUtil::TimestampToMilliseconds(s.updated_at()) : 0);
  out.set_owner_name(s.has_owner() ? s.owner().name() : "");
  out.set_shared(s.organization_access() == cv1::ORGANIZATION_ACCESS_VIEW ||
                 s.organization_access() == cv1::ORGANIZATION_ACCESS_EDIT);
  out.set_built_in(false);
  return out;
}

// Asks the cloud on each call. ListSkills uses it directly, so the app sees the current state,
// while Toolset goes through listed_.
base::Result<std::vector<cv1::Skill>> Listed(const base::Context& ctx,
                                             const account::OrgSkills& org) {
  return cloud::AllPages<cv1::Skill>(
      0, [&](const cv1::PaginationRequest& page) -> base::Result<cloud::Page<cv1::Skill>> {
        cv1::ListSkillsRequest req;
        req.set_organization_id(org.organization);
        *req.mutable_pagination() = page;
        auto resp = org.skills.ListSkills(ctx, req);
        if (!resp) return base::Fail(std::move(resp.error()));
        return cloud::Page<cv1::Skill>::Take(resp->mutable_skills(), resp->pagination());
      });
}

// Sets no version in the request, unlike VersionFiles, which names the one it wants.
base::Result<cv1::GetSkillResponse> Latest(const base::Context& ctx, const account::OrgSkills& org,
                                           const std::string& id) {
  cv1::GetSkillRequest req;
  req.set_organization_id(org.organization);
  req.set_skill_id(id);
  return org.skills.GetSkill(ctx, req);
}

base::Result<cv1::Skill> Share(const base::Context& ctx, const account::OrgSkills& org,
                               const std::string& id, cv1::OrganizationAccess access,
                               std::optional<int32_t> version) {
  cv1::ShareableItem item;
  item.set_skill_id(id);
  if (auto s =
          cloud::SetOrganizationAccess(ctx, org.sharing, org.organization, item, access, version);
      !s) {
    return base::Fail(std::move(s.error()));
  }
  // Setting the access yields only a status here, so the skill is read again to return it with its
  // new access.
  auto current = Latest(ctx, org, id);
  if (!current) return base::Fail(std::move(current.error()));
  return current->skill();
}

// A new version of an existing organization skill: SKILL.md replaced, every other file kept.
base::Result<cv1::Skill> SaveVersion(const base::Context& ctx, const account::OrgSkills& org,
                                     const std::string& id, const skill::Skill& validated) {
  auto current = Latest(ctx, org, id);
  if (!current) return base::Fail(std::move(current.error()));
  // The import request below carries a name and no skill id, so the name is what ties the upload
  // to this skill. A changed name is refused before anything is sent.
  if (current->skill().name() != validated.name) {
    return base::Fail(
        Failed(base::Code::kInvalidArgument, "skill_name_kept", "a skill keeps its name"));
  }
  if (current->files().empty())
    return base::Fail(Internal(base::Error("the skill has no SKILL.md")));
  // Relies on SKILL.md being first in both lists: the new one takes place 0 and the loop starts at
  // 1 to skip the old one. Current files SKILL.md, a.txt and b.txt become the new SKILL.md, a.txt
  // and b.txt. Leaving out the copy would lose the other files, since the archive holds just what
  // is listed here.
  std::vector<skill::File> files = {validated.files.front()};
  for (int i = 1; i < current->files_size(); ++i) {
    files.push_back({current->files(i).path(), current->files(i).content()});
  }
  auto archive = SkillArchive(validated.name, files);
  if (!archive) return base::Fail(Internal(archive.error()));
  cv1::ImportSkillsRequest req;
  req.set_organization_id(org.organization);
  req.set_archive(std::move(*archive));
  req.set_skill_name(validated.name);
  auto imported = org.skills.ImportSkills(ctx, req);
  if (!imported) return base::Fail(std::move(imported.error()));
  if (imported->skills().empty()) {
    return base::Fail(Internal(base::Error("no skill imported by Ostrel Cloud")));
  }
  const cv1::Skill& saved = imported->skills(0);
  // A shared skill has a version set for the organization, so the new version is shared again with
  // the access it already had. A skill without a shared version is returned as saved.
  if (current->skill().has_shared_version()) {
    std::optional<int32_t> version;
    if (saved.has_latest_version()) version = saved.latest_version();
    return Share(ctx, org, id, current->skill().organization_access(), version);
  }
  return saved;
}

// The whole file at path when it is a regular file within the import limit.
base::Result<std::string> ReadImport(const std::string& path) {
  struct stat st;
  // Checked before opening, because opening a FIFO could block until something writes to it, and
  // an oversized file need not be read at all.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<uint64_t>(st.st_size) > kMaxImportBytes) {
    return base::Fail(Unreadable());
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(Unreadable());
  std::string data;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal can interrupt a read before it delivers data; that is no failure of the file, so
    // the read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return base::Fail(Unreadable());
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    // A file that grew after its status was read is refused like a larger one.
    if (data.size() > kMaxImportBytes) {
      ::close(fd);
      return base::Fail(Unreadable());
    }
  }
  ::close(fd);
  return data;
}

// The extension in lower case with its dot, or "" when there is none. Only the part after the last
// slash is searched: "/tmp/Notes.ZIP" gives ".zip", while "/tmp/v1.2/notes" gives "".
std::string Extension(std::string_view path) {
  size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "";
  std::string ext(name.substr(dot));
  // std::tolower is undefined for negative values, and a plain char can be negative for bytes
  // outside ASCII, hence the unsigned char parameter.
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext;
}

}  // namespace

// Puts all files under one folder named after the skill: for the name "notes", "SKILL.md" is
// stored as "notes/SKILL.md". The entries keep the order of `files`.
base::Result<std::string> SkillArchive(const std::string& name,
                                       const std::vector<skill::File>& files) {
  std::vector<document::ZipFile> entries;
  entries.reserve(files.size());
  for (const skill::File& f : files) entries.push_back({name + "/" + f.path, f.content});
  return document::WriteZip(entries);
}

// Validates the embedded skills once, at creation; a folder without SKILL.md or with an invalid
// one fails the whole service. Nothing else here adds to built_in_, so later code reads it without
// a lock and may rely on the first file of each skill being there.
base::Result<std::shared_ptr<SkillsService>> SkillsService::New(SkillsOptions options) {
  std::shared_ptr<SkillsService> s(new SkillsService(std::move(options)));
  for (const std::string& entry : ListEmbedded("skills")) {
    std::string path = "skills/" + entry + "/SKILL.md";
    auto content = ReadEmbedded(path);
    if (!content) return base::Fail(base::Error(path + ": file does not exist"));
    auto validated = skill::New(*content, {});
    if (!validated) return base::Fail(validated.error().Wrap(path));
    s->built_in_.push_back(std::move(*validated));
  }
  return s;
}

// listed_ takes its clock from options_, because the parameter has been moved from by then;
// options_ must therefore stay declared before listed_. The callback given to tools_ holds a bare
// `this`, so the service must outlive any call that reads a file through it.
SkillsService::SkillsService(SkillsOptions options)
    : options_(std::move(options)),
      // The options' clock outlives the service; it is not owned.
      listed_(kKeptReadLifetime, options_.clock != nullptr
                                     ? std::shared_ptr<const base::Clock>(
                                           std::shared_ptr<const base::Clock>(), options_.clock)
                                     : base::Clock::Real()),
      tools_([this](const base::Context& c, const std::string& id, const std::string& path) {
        return ReadFile(c, id, path);
      }) {}

std::chrono::system_clock::time_point SkillsService::Now() const {
  return options_.clock ? options_.clock->Now() : base::Clock::Real()->Now();
}

// The pointer leads into built_in_. Null comes back both for an id without the prefix and for a
// prefixed name that is not embedded, so methods that must refuse the whole prefix test for it
// themselves.
const skill::Skill* SkillsService::FindBuiltIn(std::string_view id) const {
  if (!id.starts_with(kBuiltInPrefix)) return nullptr;
  id.remove_prefix(kBuiltInPrefix.size());
  for (const skill::Skill& s : built_in_) {
    if (s.name == id) return &s;
  }
  return nullptr;
}

// Falls back to a default Owner when the lookup fails, so built-in skills can still be listed and
// switched.
Owner SkillsService::SwitchesOwner(const base::Context& ctx) const {
  auto owner = options_.owner(ctx);
  return owner ? *owner : Owner{};
}

// The store keeps the names that are off, not those that are on, so a built-in skill nobody has
// switched counts as enabled. With "notes" stored, "notes" is off and the rest are on.
base::Result<std::vector<v1::Skill>> SkillsService::BuiltInListed(const base::Context& ctx,
                                                                  const Owner& owner) {
  auto off = BuiltInSkillsOff(ctx, *options_.store, owner);
  if (!off) return base::Fail(std::move(off.error()));
  std::vector<v1::Skill> out;
  for (const skill::Skill& s : built_in_) {
    v1::Skill e;
    e.set_id(std::string(kBuiltInPrefix) + s.name);
    e.set_name(s.name);
    e.set_description(s.description);
    e.set_version(1);
    e.set_enabled(std::find(off->begin(), off->end(), s.name) == off->end());
    e.set_built_in(true);
    out.push_back(std::move(e));
  }
  return out;
}

// Built-in skills come first and are required: an error reading their switches fails the request.
// The organization's skills are an addition: with no organization, or when the cloud fails, the
// reply holds the built-in ones alone and is still a success.
base::Result<v1::ListSkillsResponse> SkillsService::ListSkills(const base::Context& ctx,
                                                               const v1::ListSkillsRequest&) {
  auto built_in = BuiltInListed(ctx, SwitchesOwner(ctx));
  if (!built_in) return base::Fail(Internal(built_in.error()));
  v1::ListSkillsResponse resp;
  for (v1::Skill& s : *built_in) *resp.add_skills() = std::move(s);
  auto org = options_.organization(ctx);
  if (!org) return resp;
  auto listed = Listed(ctx, *org);
  if (!listed) {
    base::LogWarn("organization skills not listed", {{"error", listed.error().Message()}});
    return resp;
  }
  for (const cv1::Skill& s : *listed) *resp.add_skills() = EngineSkill(s);
  return resp;
}

base::Result<v1::GetSkillResponse> SkillsService::GetSkill(const base::Context& ctx,
                                                           const v1::GetSkillRequest& req) {
  v1::GetSkillResponse resp;
  if (const skill::Skill* b = FindBuiltIn(req.id())) {
    // The whole list is built because the enabled flag comes from the stored switches, which the
    // skill itself does not hold.
    auto listed = BuiltInListed(ctx, SwitchesOwner(ctx));
    if (!listed) return base::Fail(Internal(listed.error()));
    for (const v1::Skill& s : *listed) {
      if (s.id() == req.id()) *resp.mutable_skill() = s;
    }
    resp.set_instructions(skill::Body(b->files.front().content));
    return resp;
  }
  // Here, unlike in ListSkills, a missing organization or a cloud error is returned, since there
  // is nothing else to show for one id.
  auto org = options_.organization(ctx);
  if (!org) return base::Fail(std::move(org.error()));
  auto got = Latest(ctx, *org, req.id());
  if (!got) return base::Fail(std::move(got.error()));
  if (got->files().empty()) return base::Fail(Internal(base::Error("the skill has no SKILL.md")));
  *resp.mutable_skill() = EngineSkill(got->skill());
  resp.set_instructions(skill::Body(got->files(0).content()));
  return resp;
}

// An empty id creates a skill and any other id saves a new version of that one. The local checks
// run before the organization is looked up, so a bad name or text is reported without a cloud
// call.
base::Result<v1::SaveSkillResponse> SkillsService::SaveSkill(const base::Context& ctx,
                                                             const v1::SaveSkillRequest& req) {
  // Declared first, so it is destroyed last: after the cloud calls, on each return path, failures
  // included. A failed request may still have changed something in the cloud.
  KeptReads<std::vector<cv1::Skill>>::DropAfter drop(listed_);
  if (req.id().starts_with(kBuiltInPrefix)) return base::Fail(ErrBuiltIn());
  // Built-in and organization skills are offered to a turn together, so an organization skill may
  // not take a built-in name. The check covers updates as well as new skills.
  if (FindBuiltIn(std::string(kBuiltInPrefix) + req.name())) {
    return base::Fail(Failed(base::Code::kAlreadyExists, "skill_name_taken",
                             "a skill with this name already exists"));
  }
  // The fields are put together as a SKILL.md and then parsed, so a skill written in the app
  // passes the same validation as an imported file. From here on the parsed name and description
  // are used, not the raw request.
  std::string text = skill::Compose(runes::TrimSpace(req.name()),
                                    runes::TrimSpace(req.description()), req.instructions());
  auto validated = skill::New(text, {});
  if (!validated) return base::Fail(InvalidSkill(validated.error()));
  auto org = options_.organization(ctx);
  if (!org) return base::Fail(std::move(org.error()));
  v1::SaveSkillResponse resp;
  if (!req.id().empty()) {
    auto saved = SaveVersion(ctx, *org, req.id(), *validated);
    if (!saved) return base::Fail(std::move(saved.error()));
    *resp.mutable_skill() = EngineSkill(*saved);
    return resp;
  }
  cv1::CreateSkillRequest create;
  create.set_organization_id(org->organization);
  create.set_name(validated->name);
  create.set_description(validated->description);
  create.set_instructions(skill::Body(text));
  auto created = org->skills.CreateSkill(ctx, create);
  if (!created) return base::Fail(std::move(created.error()));
  *resp.mutable_skill() = EngineSkill(created->skill());
  return resp;
}

base::Result<v1::SetSkillEnabledResponse> SkillsService::SetSkillEnabled(
    const base::Context& ctx, const v1::SetSkillEnabledRequest& req) {
  KeptReads<std::vector<cv1::Skill>>::DropAfter drop(listed_);
  if (const skill::Skill* b = FindBuiltIn(req.id())) {
    // Looked up before the lock is taken, so other switches do not wait for it.
    Owner owner = SwitchesOwner(ctx);
    // Two switches at once must not lose one: the list is read and stored under one lock.
    std::lock_guard lock(switching_);
    auto off = BuiltInSkillsOff(ctx, *options_.store, owner);
    if (!off) return base::Fail(Internal(off.error()));
    // Erasing first keeps each name in the list at most once, even when a skill is switched off
    // twice. With "a" and "c" stored, switching "b" off gives a, c, b and, sorted, a, b, c;
    // switching it on again just erases it. Sorting makes the stored value independent of the
    // order of the switches.
    std::erase(*off, b->name);
    if (!req.enabled()) off->push_back(b->name);
    std::sort(off->begin(), off->end());
    if (auto s = SaveSetting(ctx, *options_.store, owner, kBuiltInSkillsOffSetting, *off, Now());
        !s) {
      return base::Fail(Internal(s.error()));
    }
    return v1::SetSkillEnabledResponse();
  }
  auto org = options_.organization(ctx);
  if (!org) return base::Fail(std::move(org.error()));
  cv1::SetSkillPreferenceRequest pref;
  pref.set_organization_id(org->organization);
  pref.set_skill_id(req.id());
  // The cloud stores the opposite sense: a preference to disable.
  pref.set_disabled(!req.enabled());
  if (auto s = org->skills.SetSkillPreference(ctx, pref); !s)
    return base::Fail(std::move(s.error()));
  return v1::SetSkillEnabledResponse();
}

base::Result<v1::SetSkillSharedResponse> SkillsService::SetSkillShared(
    const base::Context& ctx, const v1::SetSkillSharedRequest& req) {
  KeptReads<std::vector<cv1::Skill>>::DropAfter drop(listed_);
  if (req.id().starts_with(kBuiltInPrefix)) return base::Fail(ErrBuiltIn());
  auto org = options_.organization(ctx);
  if (!org) return base::Fail(std::move(org.error()));
  auto current = Latest(ctx, *org, req.id());
  if (!current) return base::Fail(std::move(current.error()));
  // Sharing names the version the organization gets, the latest one at this moment. When sharing
  // ends, or the cloud reports no latest version, none is named.
  std::optional<int32_t> version;
  if (req.shared() && current->skill().has_latest_version()) {
    version = current->skill().latest_version();
  }
  auto shared =
      Share(ctx, *org, req.id(),
            req.shared() ? cv1::ORGANIZATION_ACCESS_VIEW : cv1::ORGANIZATION_ACCESS_NONE, version);
  if (!shared) return base::Fail(std::move(shared.error()));
  v1::SetSkillSharedResponse resp;
  *resp.mutable_skill() = EngineSkill(*shared);
  return resp;
}

base::Result<v1::DeleteSkillResponse> SkillsService::DeleteSkill(
    const base::Context& ctx, const v1::DeleteSkillRequest& req) {
  KeptReads<std::vector<cv1::Skill>>::DropAfter drop(listed_);
  if (req.id().starts_with(kBuiltInPrefix)) return base::Fail(ErrBuiltIn());
  auto org = options_.organization(ctx);
  if (!org) return base::Fail(std::move(org.error()));
  cv1::DeleteSkillRequest del;
  del.set_organization_id(org->organization);
  del.set_skill_id(req.id());
  if (auto s = org->skills.DeleteSkill(ctx, del); !s) return base::Fail(std::move(s.error()));
  return v1::DeleteSkillResponse();
}

base::Result<v1::ImportSkillsResponse> SkillsService::ImportSkills(
    const base::Context& ctx, const v1::ImportSkillsRequest& req) {
  KeptReads<std::vector<cv1::Skill>>::DropAfter drop(listed_);
  // The file is read, and a single file also validated, before the organization is looked up, so a
  // problem with the file is reported first.
  auto data = ReadImport(req.path());
  if (!data) return base::Fail(std::move(data.error()));
  std::string archive;
  std::string ext = Extension(req.path());
  // Archives are passed on as they are and can bring several skills. A file with any other
  // extension, or none, is taken as the text of one SKILL.md and wrapped in an archive of its own.
  if (ext == ".zip" || ext == ".skill") {
    archive = std::move(*data);
  } else {
    auto validated = skill::New(*data, {});
    if (!validated) return base::Fail(InvalidSkill(validated.error()));
    auto zipped = SkillArchive(validated->name, validated->files);
    if (!zipped) return base::Fail(Internal(zipped.error()));
    archive = std::move(*zipped);
  }
  auto org = options_.organization(ctx);
  if (!org) return base::Fail(std::move(org.error()));
  cv1::ImportSkillsRequest import;
  import.set_organization_id(org->organization);
  import.set_archive(std::move(archive));
  auto imported = org->skills.ImportSkills(ctx, import);
  if (!imported) return base::Fail(std::move(imported.error()));
  v1::ImportSkillsResponse resp;
  for (const cv1::Skill& s : imported->skills()) *resp.add_skills() = EngineSkill(s);
  return resp;
}

// Puts one version of a skill at the front of the cache. used_ holds each cached id once, newest
// first; each entry keeps its own position in that list; cached_bytes_ is the sum of the entries'
// bytes. The three must change together under mu_. Entries leave the cache only here, replaced or
// pushed out.
void SkillsService::Remember(const std::string& id, int32_t version,
                             std::vector<skill::File> files) {
  size_t bytes = 0;
  for (const skill::File& f : files) bytes += f.path.size() + f.content.size();
  std::lock_guard lock(mu_);
  // The earlier version goes first; otherwise its bytes would stay in the sum and its id would
  // stand in used_ twice.
  if (auto old = files_.find(id); old != files_.end()) {
    cached_bytes_ -= old->second.bytes;
    used_.erase(old->second.used);
    files_.erase(old);
  }
  used_.push_front(id);
  // The position is taken after push_front, so it points at this id. List iterators stay valid
  // while other ids come and go.
  files_[id] = Version{version, std::move(files), bytes, used_.begin()};
  cached_bytes_ += bytes;
  // The newest entry always stays, so a turn can read what it was just offered.
  while (cached_bytes_ > options_.max_cached_bytes && used_.size() > 1) {
    // With a limit of 100 bytes, an older entry of 60 and a new one of 70 make 130, so the older
    // goes and 70 remain. A lone entry of 150 stays, because the loop stops at one.
    auto oldest = files_.find(used_.back());
    cached_bytes_ -= oldest->second.bytes;
    files_.erase(oldest);
    used_.pop_back();
  }
}

// The files of exactly the listed version, from the cache when that version is there, else from
// the cloud. The lock is not held during the cloud call, so ReadFile need not wait for the
// network; two turns may then fetch the same version, and the later one replaces the entry.
base::Result<std::vector<skill::File>> SkillsService::VersionFiles(const base::Context& ctx,
                                                                   const account::OrgSkills& org,
                                                                   const cv1::Skill& listed) {
  {
    std::lock_guard lock(mu_);
    if (auto it = files_.find(listed.id());
        it != files_.end() && it->second.version == listed.version()) {
      // Moves the node to the front without copying it, so the position stored in the entry stays
      // valid.
      used_.splice(used_.begin(), used_, it->second.used);
      return it->second.files;
    }
  }
  cv1::GetSkillRequest req;
  req.set_organization_id(org.organization);
  req.set_skill_id(listed.id());
  // Naming the version keeps files and listing in step when a newer version is saved between the
  // two calls.
  req.set_version(listed.version());
  auto got = org.skills.GetSkill(ctx, req);
  if (!got) return base::Fail(std::move(got.error()));
  std::vector<skill::File> files;
  for (const cv1::SkillFile& f : got->files()) files.push_back({f.path(), f.content()});
  Remember(listed.id(), listed.version(), files);
  return files;
}

// Offers a turn its skills, built-in ones first. An error reading the built-in switches is
// returned, while trouble with the organization's skills is logged and costs only those, so the
// turn can go on without the cloud.
base::Result<std::vector<agent::Toolset>> SkillsService::Toolset(
    const base::Context& ctx, const Owner& owner, const KeptKey& account,
    const std::vector<std::string>& invoked) {
  auto built_in = BuiltInListed(ctx, owner);
  if (!built_in) return base::Fail(std::move(built_in.error()));
  std::vector<skill::Available> offered;
  for (const v1::Skill& s : *built_in) {
    if (!s.enabled()) continue;
    offered.push_back({.skill_id = s.id(),
                       .version_id = s.id(),
                       .name = s.name(),
                       .description = s.description(),
                       .version = 1});
  }
  if (!account.organization.empty() && options_.clients) {
    const account::OrgSkills org = options_.clients(account.organization);
    // Collected apart from `offered`, so the organization's skills join all together or not at
    // all: if the third of five fails to load, the first two are dropped as well.
    std::vector<skill::Available> organization;
    auto listed = listed_.Get(account, [&] { return Listed(ctx, org); });
    base::Status read = listed ? base::Status() : base::Fail(listed.error());
    if (listed) {
      for (const cv1::Skill& s : **listed) {
        if (s.disabled()) continue;
        // Loads the files now, both to name their paths to the turn and to fill the cache ReadFile
        // depends on.
        auto files = VersionFiles(ctx, org, s);
        if (!files) {
          read = base::Fail(files.error());
          break;
        }
        // No files means no SKILL.md, so there is nothing to offer; this is no error and the other
        // skills stay.
        if (files->empty()) continue;
        skill::Available a{.skill_id = s.id(),
                           .version_id = s.id(),
                           .name = s.name(),
                           .description = s.description(),
                           .version = s.version()};
        if (s.has_updated_at()) {
          a.saved_at = std::chrono::system_clock::time_point(
              std::chrono::milliseconds(TimeUtil::TimestampToMilliseconds(s.updated_at())));
        }
        // Starts at 1 because the first file is SKILL.md, and the paths name only the files beside
        // it.
        for (size_t i = 1; i < files->size(); ++i) a.paths.push_back((*files)[i].path);
        a.third_party = s.access() != cv1::ACCESS_LEVEL_OWNER;
        organization.push_back(std::move(a));
      }
    }
    if (!read) {
      base::LogWarn("organization skills left out", {{"error", read.error().Message()}});
    } else {
      for (skill::Available& a : organization) offered.push_back(std::move(a));
    }
  }
  // With nothing to offer, the turn gets no toolset at all instead of an empty one.
  if (offered.empty()) return std::vector<agent::Toolset>();
  return std::vector<agent::Toolset>{tools_.Toolset(std::move(offered), invoked)};
}

// Never asks the cloud: an organization skill must have been loaded by Toolset and still be in the
// cache. An unknown id, one pushed out and an unknown path all give the same error. The content is
// copied while mu_ is held, since Remember could otherwise remove it during the copy.
base::Result<std::string> SkillsService::ReadFile(const base::Context&, const std::string& id,
                                                  const std::string& path) {
  if (const skill::Skill* b = FindBuiltIn(id)) {
    for (const skill::File& f : b->files) {
      if (f.path == path) return f.content;
    }
    return base::Fail(skill::kErrUnavailable);
  }
  std::lock_guard lock(mu_);
  // Reading does not move the id forward in used_, so what leaves the cache first depends on when
  // skills were last offered.
  auto it = files_.find(id);
  if (it != files_.end()) {
    for (const skill::File& f : it->second.files) {
      if (f.path == path) return f.content;
    }
  }
  return base::Fail(skill::kErrUnavailable);
}

}  // namespace ostrel::engine::skills
