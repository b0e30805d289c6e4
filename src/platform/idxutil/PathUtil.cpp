#include "platform/idxutil/PathUtil.h"

namespace I2::Utils {

std::string FixPath(const std::string& path, char delimiter) {
    std::string out;
    out.reserve(path.size());
    size_t i = 0;
    if (delimiter == '\\' && path.size() >= 2 && (path[0] == '\\' || path[0] == '/') &&
        (path[1] == '\\' || path[1] == '/')) {
        out = "\\\\";
        i = 2;
    }
    const size_t keep = out.size();  // the UNC opening is never shortened
    for (; i < path.size(); ++i) {
        char c = path[i];
        if (delimiter == '\\' && c == '/') c = '\\';
        if (c == delimiter && out.size() > keep && out.back() == delimiter) continue;
        if (c == delimiter && out.size() == keep && keep > 0) continue;
        out.push_back(c);
    }
    if (out.size() > 1 && out.size() > keep && out.back() == delimiter) out.pop_back();
    return out;
}

void SplitParentBaseName(const std::string& path, char delimiter, std::string& parent, std::string& base) {
    size_t at = path.rfind(delimiter);
    if (at == std::string::npos) {
        base = path;  // before parent: the caller may pass one string as both
        parent.clear();
        return;
    }
    std::string head = path.substr(0, at);
    base = path.substr(at + 1);
    parent = std::move(head);
}

void SplitParentFolder(const std::string& path, char delimiter, std::string& parent, std::string& base) {
    // Decided before the split: the caller may pass one string as path and parent.
    const bool underRoot = path.size() > 1 && path[0] == delimiter && path.find(delimiter, 1) == std::string::npos;
    SplitParentBaseName(path, delimiter, parent, base);
    if (underRoot) parent.assign(1, delimiter);
}

}  // namespace I2::Utils
