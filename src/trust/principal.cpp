/*
 * Decides whether a SID is trusted in two stages: a byte comparison with three fixed SIDs, then a
 * local group membership query for user accounts. The second stage needs names, so LookUpAccount
 * resolves both the Administrators group and the account. A lookup, composition or enumeration
 * that fails yields "not trusted".
 */
#include "trust/principal.h"

#include "os/security.h"

namespace quor {
namespace {

// Room for two names of up to 256 units and the backslash between them, 513 in all.
constexpr std::size_t kQualifiedNameUnits = 520;

// Adopts text an OS call wrote with a NUL somewhere inside the buffer.
template <std::size_t N>
bool AdoptNulTerminated(BoundedText<char16_t, N>* text) {
  const char16_t* p = text->c_str();
  std::size_t length = 0;
  while (length < N && p[length] != 0) ++length;
  return text->AdoptFilled(length);
}

struct GroupSearch {
  const char16_t* wanted;
  std::size_t wanted_length;
  bool found;
};

// `found` is overwritten on each call, so a match lasts only if the enumeration ends once this
// returns true.
bool MatchesWantedGroup(const char16_t* group, void* context) {
  auto* search = static_cast<GroupSearch*>(context);
  std::size_t length = 0;
  while (group[length] != 0) ++length;
  search->found = os::EqualIgnoringCase(group, length, search->wanted, search->wanted_length);
  return search->found;
}

}  // namespace

bool LookUpAccount(SidBytes sid, AccountName* account) {
  account->name.Clear();
  account->domain.Clear();
  account->sidType = 0;
  if (!IsValidSid(sid)) return false;
  bool ok = os::LookupAccountBySid(sid.data, account->name.data(), kAccountNameUnits,
                                   account->domain.data(), kAccountNameUnits, &account->sidType);
  if (ok) ok = AdoptNulTerminated(&account->name) && AdoptNulTerminated(&account->domain);
  if (!ok) {
    account->name.Clear();
    account->domain.Clear();
  }
  return ok;
}

bool IsTrustedPrincipal(SidBytes sid) {
  if (!IsValidSid(sid)) return false;
  // These comparisons come first because they need no account database and so still succeed when
  // names cannot be resolved.
  if (SidEquals(sid, WellKnown(kAdministratorsSid)) || SidEquals(sid, WellKnown(kLocalSystemSid))) {
    return true;
  }
  if (SidEquals(sid, WellKnown(kTrustedInstallerSid))) return true;

  // The group's name is looked up, not assumed: it is translated on non-English systems.
  AccountName administrators;
  if (!LookUpAccount(WellKnown(kAdministratorsSid), &administrators)) return false;
  AccountName account;
  if (!LookUpAccount(sid, &account)) return false;
  // Any other group is refused here, even if its members are administrators; only user accounts
  // reach the membership query.
  if (account.sidType != os::kSidTypeUser) return false;

  BoundedText<char16_t, kQualifiedNameUnits> qualified;
  if (!qualified.Append(account.domain.c_str()) || !qualified.Append(u'\\') ||
      !qualified.Append(account.name.c_str())) {
    return false;
  }
  GroupSearch search{administrators.name.c_str(), administrators.name.size(), false};
  // The indirect flag brings in groups the user belongs to through other groups. A nonzero status
  // refuses even if a match was already seen.
  if (os::VisitUserLocalGroups(qualified.c_str(), os::kLgIncludeIndirect, MatchesWantedGroup,
                               &search) != 0) {
    return false;
  }
  return search.found;
}

}  // namespace quor
