#include "log_tool/welcome_blocks.h"

namespace tolvane {

void SeeForWelcome(WelcomeBlocks& context, const LogBlock& block) {
    switch (block.kind) {
    case BlockKind::Received:
        context.known = true;
        context.lastSource = block.address;
        break;
    case BlockKind::Banner:
    case BlockKind::StartLine:
    case BlockKind::Forget:  // the sends after it are the forget's, not a reply
        context.known = false;
        break;
    case BlockKind::Sent:
    case BlockKind::Error:
    case BlockKind::Limited:  // held back: neither carried out nor relayed
    case BlockKind::LimitedCount:
        break;
    }
}

bool IsWelcome(const WelcomeBlocks& context, const LogBlock& block, const BlockMeaning& meaning) {
    Ipv4Address subject = 0;
    return block.kind == BlockKind::Sent && context.known && block.address == context.lastSource &&
           meaning.says == Says::Join && ReadDottedAddress(meaning.fromAddress, subject) == 0 &&
           subject != block.address;
}

}  // namespace tolvane
