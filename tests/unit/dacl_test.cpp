/*
 * Feeds hand-built access control lists to DaclAllowsChangeOnlyToTrusted and checks both the
 * verdict and the finding that explains it. Well-formed lists go through Walk, which passes
 * Judge::Check as the trust callback and a Judge as its context, so a test can also see which SIDs
 * were asked about. Malformed lists are passed directly, in a copy of exactly their size. The
 * expected results differ by trust mode, from Object, the strictest, to DriveRoot, the most
 * lenient; the last test pins the masks behind them.
 */
#include "trust/dacl.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "support/fake_security.h"

namespace quor {
namespace {

using fake::Ace;
using fake::Acl;
using fake::Allow;
using fake::Deny;
using fake::ObjectAce;
using fake::Sid;

// Trusts Administrators and SYSTEM only, and counts what it was asked.
struct Judge {
  // Raw SID bytes in the order the walk asked, so a test can prove that a skipped ACE never got
  // this far.
  std::vector<std::string> asked;
  static bool Check(SidBytes sid, void* context) {
    auto* judge = static_cast<Judge*>(context);
    std::string bytes(reinterpret_cast<const char*>(sid.data), SidLength(sid));
    // Recorded before the verdict, so refused SIDs are in the list too.
    judge->asked.push_back(bytes);
    return bytes == Sid(fake::kAdministrators) || bytes == Sid(fake::kLocalSystem);
  }
};

// Runs one list and checks that the verdict is true exactly when the fault is None, so callers
// need to compare only the fault. Check dereferences its context without a test, which is why a
// local Judge stands in when the caller passes none.
DaclFault Walk(const std::string& acl, TrustMode mode, Judge* judge = nullptr,
               DaclFinding* finding = nullptr) {
  Judge local;
  DaclFinding found;
  bool trusted =
      DaclAllowsChangeOnlyToTrusted(reinterpret_cast<const uint8_t*>(acl.data()), acl.size(), mode,
                                    Judge::Check, judge != nullptr ? judge : &local, &found);
  EXPECT_EQ(trusted, found.fault == DaclFault::None);
  if (finding != nullptr) *finding = found;
  return found.fault;
}

constexpr uint8_t kSystemAuditAceType = 2;
// An ACE with this flag is only a template for children and grants nothing on the object that
// carries it.
constexpr uint8_t kInheritOnly = 0x08;
// Inherited by files and subfolders but, unlike kInheritOnly, also in force on the object itself.
constexpr uint8_t kObjectInheritContainerInherit = 0x03;
const DaclFault kTrusted = DaclFault::None;
const DaclFault kUntrusted = DaclFault::UntrustedPrincipal;

struct Case {
  const char* name;
  std::string acl;
  // The fault expected for the same list under each mode.
  DaclFault object, ancestor, drive_root;
};

// An allow ACE matters only if its mask shares a bit with the set of the mode. The right to
// delete, 0x10000, is in the Object and Ancestor sets but not in that of DriveRoot, so the same
// ACE is untrusted twice and then accepted.
TEST(DaclTest, RightsCountOnlyWhereTheModeCallsThemDangerous) {
  const std::string admins = Sid(fake::kAdministrators);
  // Deny ACEs, inherit-only ACEs and the creator and owner SIDs pass even with full control. In
  // object ACEs the flags say which GUIDs come before the SID, so each set bit moves the SID by 16
  // bytes. An audit or unknown type is faulted for its dangerous rights even when it names
  // Administrators, so there the holder does not count.
  const Case cases[] = {
      {"empty DACL", Acl({}), kTrusted, kTrusted, kTrusted},
      {"administrators and system full control",
       Acl({Allow(fake::kAdministrators, fake::kFullControl),
            Allow(fake::kLocalSystem, fake::kFullControl)}),
       kTrusted, kTrusted, kTrusted},
      {"Everyone read and execute", Acl({Allow(fake::kEveryone, fake::kReadAndExecute)}), kTrusted,
       kTrusted, kTrusted},
      {"Authenticated Users Modify", Acl({Allow(fake::kAuthenticatedUsers, fake::kModify)}),
       kUntrusted, kUntrusted, kTrusted},
      {"Users may add subfolders", Acl({Allow(fake::kUsers, 0x4)}), kUntrusted, kTrusted, kTrusted},
      {"Users may delete the folder", Acl({Allow(fake::kUsers, 0x10000)}), kUntrusted, kUntrusted,
       kTrusted},
      {"Users may delete children", Acl({Allow(fake::kUsers, 0x40)}), kUntrusted, kUntrusted,
       kUntrusted},
      {"Users may change the DACL", Acl({Allow(fake::kUsers, 0x40000)}), kUntrusted, kUntrusted,
       kUntrusted},
      {"Users may take ownership", Acl({Allow(fake::kUsers, 0x80000)}), kUntrusted, kUntrusted,
       kUntrusted},
      {"Users get GENERIC_ALL", Acl({Allow(fake::kUsers, 0x10000000)}), kUntrusted, kUntrusted,
       kUntrusted},
      {"Users get MAXIMUM_ALLOWED", Acl({Allow(fake::kUsers, 0x2000000)}), kUntrusted, kUntrusted,
       kUntrusted},
      {"Users get GENERIC_WRITE", Acl({Allow(fake::kUsers, 0x40000000)}), kUntrusted, kTrusted,
       kTrusted},
      {"Users may write attributes", Acl({Allow(fake::kUsers, 0x100)}), kUntrusted, kTrusted,
       kTrusted},
      {"Users may write extended attributes only",
       Acl({Allow(fake::kUsers, 0x10 | 0x20000 | 0x100000 | 0x1000000 | 0x80000000 | 0x20000000)}),
       kTrusted, kTrusted, kTrusted},
      {"inherit-only full control for Everyone",
       Acl({Allow(fake::kEveryone, fake::kFullControl, kInheritOnly | 0x3)}), kTrusted, kTrusted,
       kTrusted},
      {"deny ACEs of every kind",
       Acl({Deny(fake::kEveryone, fake::kFullControl), Ace(6, 0, 0x10000000, Sid(fake::kEveryone)),
            Ace(10, 0, 0x10000000, Sid(fake::kEveryone)),
            Ace(12, 0, 0x10000000, Sid(fake::kEveryone))}),
       kTrusted, kTrusted, kTrusted},
      {"CREATOR OWNER, CREATOR GROUP and OWNER RIGHTS with full control",
       Acl({Allow(fake::kCreatorOwner, fake::kFullControl, kObjectInheritContainerInherit),
            Allow("S-1-3-1", fake::kFullControl), Allow("S-1-3-4", fake::kFullControl)}),
       kTrusted, kTrusted, kTrusted},
      {"callback allow for Everyone", Acl({Ace(9, 0, 0x2, Sid(fake::kEveryone))}), kUntrusted,
       kTrusted, kTrusted},
      {"object ACE with both GUIDs for Administrators",
       Acl({ObjectAce(5, 0, fake::kFullControl, 0x3, 2, admins)}), kTrusted, kTrusted, kTrusted},
      {"object ACE with one GUID for Everyone",
       Acl({ObjectAce(5, 0, fake::kFullControl, 0x2, 1, Sid(fake::kEveryone))}), kUntrusted,
       kUntrusted, kUntrusted},
      {"callback object ACE without GUIDs for Users",
       Acl({ObjectAce(11, 0, 0x40, 0, 0, Sid(fake::kUsers))}), kUntrusted, kUntrusted, kUntrusted},
      {"an audit ACE without dangerous rights", Acl({Ace(kSystemAuditAceType, 0, 0x1, admins)}),
       kTrusted, kTrusted, kTrusted},
      {"an audit ACE with dangerous rights",
       Acl({Ace(kSystemAuditAceType, 0, fake::kFullControl, admins)}), DaclFault::UnexpectedAceType,
       DaclFault::UnexpectedAceType, DaclFault::UnexpectedAceType},
      {"an unknown ACE type with dangerous rights", Acl({Ace(0x20, 0, 0x40, admins)}),
       DaclFault::UnexpectedAceType, DaclFault::UnexpectedAceType, DaclFault::UnexpectedAceType},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Walk(c.acl, TrustMode::Object), c.object) << c.name;
    EXPECT_EQ(Walk(c.acl, TrustMode::Ancestor), c.ancestor) << c.name;
    EXPECT_EQ(Walk(c.acl, TrustMode::DriveRoot), c.drive_root) << c.name;
  }
}

TEST(DaclTest, MalformedBytesAreUntrustedWithoutReadingPastThem) {
  const std::string admins = Sid(fake::kAdministrators);
  const std::string everyone = Sid(fake::kEveryone);
  std::string revision_one = Acl({});
  // The first byte is the revision; 1 and 5 lie just outside the range 2 to 4 that Windows
  // defines.
  revision_one[0] = 1;
  std::string revision_five = Acl({});
  revision_five[0] = 5;
  std::string size_past_bytes = Acl({Allow(fake::kAdministrators, 1)});
  // AclSize is a little-endian word at offset 2. The list has 8 + 8 + 16 = 32 bytes, so 33 fits
  // the low byte and claims one byte too many.
  size_past_bytes[2] = static_cast<char>(size_past_bytes.size() + 1);
  std::string sid_count_past_ace = Ace(0, 0, 0x2, admins);
  // The SID follows 4 header and 4 mask bytes, and its second byte is the count. Three
  // sub-authorities need 8 + 3 * 4 = 20 bytes where the ACE holds 16.
  sid_count_past_ace[8 + 1] = 3;  // claims three sub-authorities, holds two
  // The last argument of Ace and ObjectAce is a false ACE size: 7 is below the 8 bytes of header
  // and mask, 15 leaves 7 for a SID whose fixed part takes 8, and 11 is one short of an object
  // ACE's flags. The zero-sized ACE is a deny ACE, so sizes must be checked before a type is
  // skipped. With flags 0x3 but one GUID, the SID is sought at 12 + 32 = 44 in an ACE of 40 bytes.
  struct Malformed {
    const char* name;
    std::string bytes;
    DaclFault fault;
  } cases[] = {
      {"shorter than the header", std::string("\x02\x00\x08\x00\x00\x00\x00", 7),
       DaclFault::BadHeader},
      {"ACL revision 1", revision_one, DaclFault::BadHeader},
      {"ACL revision 5", revision_five, DaclFault::BadHeader},
      {"AclSize past the bytes", size_past_bytes, DaclFault::BadHeader},
      {"AceCount above the ACEs present", Acl({Allow(fake::kAdministrators, 1)}, 2),
       DaclFault::BadAce},
      {"an ACE smaller than header and mask", Acl({Ace(0, 0, 0x2, admins, 7)}), DaclFault::BadAce},
      {"a zero-sized ACE", Acl({Ace(1, 0, 0x2, admins, 0).replace(2, 2, std::string(2, '\0'))}),
       DaclFault::BadAce},
      {"an ACE running past AclSize", Acl({Ace(0, 0, 0x2, admins, 40)}), DaclFault::BadAce},
      {"an allow ACE without a SID", Acl({Ace(0, 0, 0x2, "")}), DaclFault::SidOutsideAce},
      {"a SID header cut by the ACE size", Acl({Ace(0, 0, 0x2, admins, 15)}),
       DaclFault::SidOutsideAce},
      {"a SID whose count runs past the ACE", Acl({sid_count_past_ace}), DaclFault::SidOutsideAce},
      {"a SID of revision 2",
       Acl({Ace(0, 0, 0x2, std::string("\x02\x01\0\0\0\0\0\x05\x12\0\0\0", 12))}),
       DaclFault::SidOutsideAce},
      {"an object ACE too short for its flags", Acl({ObjectAce(5, 0, 0x2, 0, 0, "", 11)}),
       DaclFault::ShortObjectAce},
      {"object GUID flags put the SID past the ACE", Acl({ObjectAce(5, 0, 0x2, 0x3, 1, everyone)}),
       DaclFault::SidOutsideAce},
      {"object GUID flags put the SID past the ACE (callback)",
       Acl({ObjectAce(11, 0, 0x2, 0x1, 0, admins)}), DaclFault::SidOutsideAce},
  };
  for (const Malformed& c : cases) {
    // An exact-size copy, so that the sanitizer sees any read past the bytes.
    std::vector<uint8_t> exact(c.bytes.begin(), c.bytes.end());
    DaclFinding finding;
    Judge judge;
    EXPECT_FALSE(DaclAllowsChangeOnlyToTrusted(exact.data(), exact.size(), TrustMode::Object,
                                               Judge::Check, &judge, &finding))
        << c.name;
    // The exact fault matters: several lists name Administrators, whom Judge trusts, so they must
    // fail for their bytes and not for the principal.
    EXPECT_EQ(finding.fault, c.fault) << c.name;
  }
}

TEST(DaclTest, SkippedAcesAreNeverJudgedAndTheFirstUntrustedOneIsReported) {
  // By index: 0 is a deny, 1 has no dangerous right, 2 is inherit-only and 3 is an owner
  // placeholder, so none of them is judged. 4 is asked about and trusted, 5 is asked about and
  // refused, and the walk stops before 6.
  const std::string acl = Acl({
      Deny(fake::kEveryone, fake::kFullControl),
      Allow(fake::kUsers, fake::kReadAndExecute),
      Allow(fake::kEveryone, fake::kFullControl, kInheritOnly),
      Allow(fake::kCreatorOwner, fake::kFullControl),
      Allow(fake::kAdministrators, fake::kFullControl),
      Allow(fake::kAuthenticatedUsers, fake::kModify),
      Allow(fake::kUsers, fake::kFullControl),
  });
  Judge judge;
  DaclFinding finding;
  EXPECT_EQ(Walk(acl, TrustMode::Object, &judge, &finding), kUntrusted);
  EXPECT_EQ(judge.asked,
            (std::vector<std::string>{Sid(fake::kAdministrators), Sid(fake::kAuthenticatedUsers)}));
  // The index counts skipped ACEs as well, so it is the position in the list and not among the
  // judged ones.
  EXPECT_EQ(finding.aceIndex, 5u);
  EXPECT_EQ(finding.aceType, 0);
  EXPECT_EQ(finding.aceMask, fake::kModify);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(finding.sid.data), SidLength(finding.sid)),
            Sid(fake::kAuthenticatedUsers));
}

TEST(DaclTest, DangerousRightSetsAndTheirNames) {
  // Each set contains the next. Object adds 0x40000106 to Ancestor: generic write, write
  // attributes and the two bits for adding files and subfolders. Ancestor adds only delete,
  // 0x10000, to DriveRoot.
  EXPECT_EQ(DangerousRights(TrustMode::Object), 0x520D0146u);
  EXPECT_EQ(DangerousRights(TrustMode::Ancestor), 0x120D0040u);
  EXPECT_EQ(DangerousRights(TrustMode::DriveRoot), 0x120C0040u);
  // A value outside the enum gets the Object set, the widest, so a bad mode cannot loosen the
  // check.
  for (int outside : {3, -1, 255}) {
    EXPECT_EQ(DangerousRights(static_cast<TrustMode>(outside)), 0x520D0146u) << outside;
  }
  // The named bits must add up to the Object set exactly. A right added to the mask without a
  // name, or named without being in the mask, breaks this, and as Object contains the other sets,
  // their rights are covered too.
  uint32_t named = 0;
  for (const AccessRightName& right : kDangerousRightNames) named |= right.bit;
  EXPECT_EQ(named, DangerousRights(TrustMode::Object));
}

}  // namespace
}  // namespace quor
