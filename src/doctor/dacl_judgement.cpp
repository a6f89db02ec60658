/*
 * Compares an object's live DACL with the one its creator's SDDL yields and notes the outcome on a
 * CheckResult. Take-over rights are tested first, so every later verdict can rely on no untrusted
 * principal holding them. Only then are both DACLs read into ACE lists, through the same generic
 * mapping, and compared. A mismatch lists both sides as details.
 */
#include "doctor/dacl_judgement.h"

#include <vector>

#include "os/object_security.h"
#include "trust/dacl.h"
#include "trust/principal.h"
#include "trust/trust_explanation.h"

namespace quor::doctor {
namespace {

bool Trusted(SidBytes sid, void*) {
  return IsTrustedPrincipal(sid);
}

// The ACEs the creator's SDDL stands for, as the system converts it.
bool ExpectedAces(const DaclExpectation& expected, std::vector<AceEntry>* aces) {
  void* descriptor = os::ConvertSddlToSecurityDescriptor(expected.sddl);
  if (descriptor == nullptr) return false;
  os::FileSecurity security;
  bool ok = os::DescribeSecurityDescriptor(descriptor, &security) && security.dacl != nullptr &&
            ReadAces(security.dacl, security.dacl_size, expected.mapping, aces);
  // Released on success and failure alike, but only after the ACEs have been read from it.
  os::FreeSecurityDescriptor(descriptor);
  return ok;
}

void ListAces(CheckResult* result, const char* label, const std::vector<AceEntry>& aces) {
  if (aces.empty()) result->Detail(std::string(label) + ": no ACE (grants nobody anything)");
  for (std::size_t i = 0; i < aces.size(); ++i) {
    result->Detail(std::string(label) + " ACE " + std::to_string(i) + ": " + DescribeAce(aces[i]));
  }
}

}  // namespace

void JudgeDacl(CheckResult* result, const os::FileSecurity& actual,
               const DaclExpectation& expected) {
  const std::string object = expected.object;
  if (actual.dacl == nullptr) {
    result->Note(Verdict::Fail, object + " has a NULL DACL: everyone has full access",
                 expected.fix);
    return;
  }
  DaclFinding finding;
  // Must precede the comparison: the warnings below state that no untrusted account can take the
  // object over, which holds only once this has passed.
  if (!DaclGrantsOnlyToTrusted(actual.dacl, actual.dacl_size, expected.take_over_rights, Trusted,
                               nullptr, &finding)) {
    std::string who = finding.fault == DaclFault::UntrustedPrincipal
                          ? DescribePrincipal(finding.sid.data, finding.sid.available)
                          : std::string("(malformed ACE)");
    // Only the offending bits are shown: an ACE mask of 0x000F01FF against 0x520D0002 is reported
    // as 0x000D0002.
    result->Note(Verdict::Fail,
                 object + "'s ACE " + std::to_string(finding.aceIndex) + " lets " + who +
                     " take it over (" + HexMask(finding.aceMask & expected.take_over_rights) + ")",
                 expected.fix);
    return;
  }
  std::vector<AceEntry> want;
  std::vector<AceEntry> have;
  // Without a reference list nothing can be said about the object, so this is CANNOT CHECK rather
  // than a finding.
  if (!ExpectedAces(expected, &want)) {
    result->Note(Verdict::CannotCheck, "the expected DACL of " + object + " cannot be built");
    return;
  }
  if (!ReadAces(actual.dacl, actual.dacl_size, expected.mapping, &have)) {
    result->Note(Verdict::Warn,
                 object +
                     "'s DACL holds ACEs this tool does not compare; none lets an "
                     "untrusted account take it over",
                 expected.fix);
    return;
  }
  if (SameAces(have, want)) {
    result->Detail(object + "'s DACL is the one " + expected.setter + " sets");
    return;
  }
  // An empty DACL gets its own wording, since it grants no access at all, unlike a NULL one, which
  // was failed above.
  result->Note(Verdict::Warn,
               have.empty() ? object + "'s DACL is empty (grants nobody anything), not the one " +
                                  expected.setter + " sets"
                            : object + "'s DACL differs from the one " + expected.setter +
                                  " sets, though it lets no untrusted account take it over",
               expected.fix);
  ListAces(result, "found", have);
  ListAces(result, "expected", want);
}

}  // namespace quor::doctor
