/*
 * Finds individual accounts that own an object or hold a right to change it, and turns them into
 * one warning with matching icacls commands. The owner is examined first, then the DACL walk hands
 * each writer's SID to a callback that gathers distinct accounts. Reason and fix are then built
 * side by side from those results.
 */
#include "doctor/individual_accounts.h"

#include <vector>

#include "os/security.h"
#include "trust/dacl.h"
#include "trust/sid.h"
#include "trust/trust_explanation.h"

namespace quor::doctor {
namespace {

// The principals an installation's objects belong to.
bool IsInstallationPrincipal(SidBytes sid) {
  return SidEquals(sid, WellKnown(kAdministratorsSid)) ||
         SidEquals(sid, WellKnown(kLocalSystemSid)) ||
         SidEquals(sid, WellKnown(kTrustedInstallerSid));
}

struct Account {
  std::string sid;        // "S-1-5-21-..."
  std::string described;  // with its name, as the trust explanations show it
};

// An individual account, or false for the installation's own principals.
bool IndividualAccount(SidBytes sid, Account* account) {
  SidText text;
  // A SID that cannot be formatted also yields false, so it is left out of the warning.
  if (IsInstallationPrincipal(sid) || !FormatSid(sid, &text)) return false;
  account->sid = text.c_str();
  account->described = DescribePrincipal(sid.data, SidLength(sid));
  return true;
}

// Called for every ACE granting a right to change the object: collects each individual account
// once and never stops the walk.
bool CollectWriter(SidBytes sid, void* context) {
  auto* writers = static_cast<std::vector<Account>*>(context);
  Account account;
  // True means "go on" to the walk, so accounts that are skipped or already known return it too.
  if (!IndividualAccount(sid, &account)) return true;
  for (const Account& known : *writers) {
    if (known.sid == account.sid) return true;
  }
  writers->push_back(account);
  return true;
}

}  // namespace

void NoteIndividualAccounts(CheckResult* result, const std::string& what, const char16_t* path) {
  os::FileSecurity security;
  if (os::GetFileOwnerAndDacl(path, &security) != 0) return;
  Account owner;
  const bool owned =
      security.owner != nullptr && IndividualAccount({security.owner, security.owner_size}, &owner);
  std::vector<Account> writers;
  if (security.dacl != nullptr) {
    // The walk's own verdict is ignored; only what the callback gathers matters here.
    DaclAllowsChangeOnlyToTrusted(security.dacl, security.dacl_size, TrustMode::Object,
                                  CollectWriter, &writers);
  }
  // The accounts hold their own strings, so they outlive the descriptor.
  os::FreeSecurityDescriptor(security.descriptor);
  if (!owned && writers.empty()) return;

  const std::string quoted = "\"" + Utf8Text(path) + "\"";
  std::string reason = what + ":";
  std::string fix = "an administrator runs:";
  const char* separator = " ";
  if (owned) {
    reason += " owned by " + owner.described;
    // The asterisk tells icacls that a SID follows, which works whatever the group is called in
    // the system's language.
    fix += " icacls " + quoted + " /setowner *S-1-5-32-544";
    separator = "; ";
  }
  for (std::size_t i = 0; i < writers.size(); ++i) {
    reason += (i == 0 ? std::string(owned ? "; " : " ") + "writable through an ACE for " : ", ") +
              writers[i].described;
    // One command per account suffices, as /remove:g drops every grant to that SID.
    fix += separator + std::string("icacls ") + quoted + " /remove:g *" + writers[i].sid;
    separator = "; ";
  }
  bool one = true;
  // With no owner noted, writers[0] exists because of the early return above. Owner A with writer
  // A stays singular; owner A with writer B becomes plural.
  for (const Account& writer : writers) one = one && writer.sid == (owned ? owner : writers[0]).sid;
  reason += one ? ", an individual account" : ", individual accounts";
  reason +=
      " rather than Administrators, SYSTEM or TrustedInstaller, so programs running unelevated "
      "in that account could change it";
  result->Note(Verdict::Warn, reason, fix);
}

}  // namespace quor::doctor
