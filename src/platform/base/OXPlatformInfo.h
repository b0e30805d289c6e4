#pragma once
// Base of the platform's information services; the configuration loader
// derives from it. It holds no state.
namespace I2 {

class OXPlatformInfo {
public:
    OXPlatformInfo() = default;
    virtual ~OXPlatformInfo() = default;
};

}  // namespace I2
