#pragma once
// Helpers shared by the unit tests.
#include <functional>
#include <string>

namespace I2::Test {

// Runs `body` in a forked child (stopped after 60 s) and returns what it
// returned; a child that did not end normally adds "killed by signal N" or
// "exit N". A test that calls it is one that starts processes (see the
// labels in CMakeLists.txt).
std::string RunInChild(const std::function<std::string()>& body);

// A fresh private directory under the system temporary directory, removed
// with everything in it when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return m_path; }
    std::string file(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

}  // namespace I2::Test
