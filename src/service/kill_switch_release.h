// What --remove-service does about the kill switch once the service has stopped: the service is
// the only one that may lift its own outbound block, so a removal that left the block in force
// would leave the machine offline with nothing to lift it.
#pragma once

namespace quor {

// Standard-error lines of the release; each ends with a newline.
inline constexpr char kMessageForeignBlockStays[] =
    "QUOR worker: outbound traffic is blocked, but not by the tunnel service; the block stays\n";
inline constexpr char kMessageBlockNotLifted[] =
    "QUOR worker: could not lift the kill switch's outbound block; outbound traffic stays "
    "blocked\n";
inline constexpr char kMessageRulesNotDeleted[] =
    "QUOR worker: could not delete the kill switch's firewall rules\n";
inline constexpr char kMessageServiceKept[] =
    "QUOR worker: the tunnel service stays registered, so that a later removal can lift the "
    "block\n";

enum class KillSwitchRelease {
  Released,   // nothing of the service's is left (or a block that is someone else's stays)
  BlockKept,  // the service's own block (or one that may be its own) is still in force
  RulesLeft,  // no block of the service's remains, but a rule could not be deleted
};

// Lifts an outbound block that the kill-switch marker says the service set (the AllowOutbound
// command, run by the firewall tool runner), removes the marker, and then, once no block
// remains, deletes every QuorKillSwitch_ rule that exists. A block without the marker belongs
// to someone else: it and the rules stay, with kMessageForeignBlockStays. BlockKept after
// kMessageBlockNotLifted when the marker is set (or cannot be read) and the policy cannot be read
// or the block cannot be lifted: the marker then stays too. RulesLeft after
// kMessageRulesNotDeleted.
KillSwitchRelease ReleaseKillSwitch();

// The same with the marker's word given (`ours`: the block in force is the service's) and no
// marker in the registry to delete: the package's uninstall, which has carried the marker out of
// the service's registration, lifts the block only once nothing else can fail.
KillSwitchRelease ReleaseKillSwitchKnownAs(bool ours);

}  // namespace quor
