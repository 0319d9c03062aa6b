// The simulated bus as a program's transports, when QZN_SIMULATE asks for it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "transport/Transports.h"

namespace qzn::sim {

class SimulatedBus;

// Nothing when QZN_SIMULATE is unset or empty; else the bus it describes, with
// QZN_SIM_TRACE, QZN_SIM_FLASH and QZN_SIM_FAULT applied.
std::optional<Transports> TransportsFromEnvironment(std::optional<uint16_t> ownVendorId);

// Empty when the simulated bus is not asked for or its QZN_SIM_* values read
// well; else the message (it names the variable) a program stops with.
std::string EnvironmentError();

// The simulated bus behind transports made above (to power-cycle devices in a
// demo or a test); null for any other transports.
SimulatedBus* BusOf(const Transports& transports);

}  // namespace qzn::sim
