#pragma once
// Path normal form and parent/base-name split, in a view's own delimiter.
#include <string>

namespace I2::Utils {

// The normal form of a path under `delimiter`: with '\' as delimiter every '/'
// becomes '\' ('/' cannot occur in such names; a '\' in a '/'-delimited path
// is a name character and stays); runs of delimiters become one, except the
// two that open a UNC path ("\\server"); a trailing delimiter is dropped unless
// the path is the root alone.
std::string FixPath(const std::string& path, char delimiter);

// Splits at the last delimiter: "/a/b" gives "/a" and "b", "/a" gives "" and
// "a", "/" gives "" and "", a path without delimiter gives "" and the path.
void SplitParentBaseName(const std::string& path, char delimiter, std::string& parent, std::string& base);

// The folder an item lies in, as a file-system view files it: the split
// above, except that an item right under the root ("/x", "\x") lies in the
// root, which is named by the delimiter alone. The root itself, a volume
// ("C:") and a path without delimiter lie in no folder (an empty parent).
void SplitParentFolder(const std::string& path, char delimiter, std::string& parent, std::string& base);

}  // namespace I2::Utils
