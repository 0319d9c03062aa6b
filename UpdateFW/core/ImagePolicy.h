// Which images may be written to the devices at hand. Each program's main
// chooses it: only it knows whether the devices are real or simulated.
#pragma once

#include <memory>

#include "core/ImageBytes.h"

namespace qzn {

class ImagePolicy {
  public:
    virtual ~ImagePolicy() = default;
    virtual bool Accepts(const ImageBytes& image) const = 0;
};

// The simulated device runs every image, its samples included.
class AcceptAnyImage : public ImagePolicy {
  public:
    bool Accepts(const ImageBytes&) const override { return true; }
};

// Real devices: the sample images made for the simulated device are refused;
// a real controller would run them and hang (or, from flash, not boot).
class RefuseSimulatorSamples : public ImagePolicy {
  public:
    bool Accepts(const ImageBytes& image) const override { return !image.CarriesSimulatorMarker(); }
};

// The policy for devices that are real (true) or simulated.
inline std::shared_ptr<const ImagePolicy> ImagePolicyFor(bool realDevices) {
    if (realDevices) return std::make_shared<RefuseSimulatorSamples>();
    return std::make_shared<AcceptAnyImage>();
}

}  // namespace qzn
