#pragma once

#include <thread>

namespace nimbo {

class NimboCore;

/// Checks the selected node once, in the background, as soon as the engine's controller answers,
/// and stores a switch that the check makes. The handle is empty when there was no thread to be
/// had.
std::jthread start_node_health_thread(NimboCore& core);

}  // namespace nimbo
