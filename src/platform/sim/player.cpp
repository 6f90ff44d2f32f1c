/*
 * Moves the shared, read-only definition into the Player that describes it.
 */
#include <utility>

#include "platform/sim/players.h"

namespace sonavel::platform::sim {

Player::Player(std::shared_ptr<const PlayerDefinition> definition)
    : definition_(std::move(definition)) {}

}  // namespace sonavel::platform::sim
