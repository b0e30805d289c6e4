#pragma once
// Record-store files with a page zeroed: the pages of the file's trees, read
// from its bytes, to pick the pages to zero (the root of one index, a leaf
// of the records...), and runs of operations over each such file in a child
// process, checked for what must hold once an operation has answered that
// the file is damaged.
#include <cstddef>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/CKoError.h"

namespace I2::Test {

// A page of one of a record-store file's trees.
struct LmdbPage {
    size_t number = 0;
    std::string tree;    // the sub-database ("rec", "i0", "meta"...); "" for LMDB's tree of their names
    bool leaf = false;   // else a branch page
    unsigned level = 0;  // 0 for the tree's root
};

// Two pages of every sub-database of the file at `path` (its trees as the
// newer meta page names them): its root, and the leaf in the middle of its
// leaves when the root is not one.
std::vector<LmdbPage> SamplePages(const std::string& path);

// The answers of the operations of one run. Once one has answered a damage
// code, every later one must answer 2031.
class DamageAnswers {
public:
    explicit DamageAnswers(std::string marker) : m_marker(std::move(marker)) {}
    // One operation's result code: 0 and 2002 ("no record") meet no damage.
    void Answer(const std::string& what, int code);
    // An operation of a view over the damaged table: `result` what it
    // returned, `tableCode` the table's last failure after it. A failure
    // that is not the table's is wrong in itself.
    void Answer(const std::string& what, const CKoError& result, int tableCode);
    // Whatever else went wrong in the run.
    std::ostream& Wrong() { return m_wrong; }
    // "" when all went right and nothing met the damage; "found" first when
    // something did; then what went wrong.
    std::string Outcome() const;

private:
    std::string m_marker;  // created at the first damage code
    int m_first = 0;
    std::ostringstream m_wrong;
};

struct ZeroedPageRuns {
    size_t found = 0;    // runs that answered a damage code
    size_t aborted = 0;  // runs that LMDB aborted before any damage code
};

// Zeroes each of `pages` of `file`, a table file in `directory`, in turn,
// and runs `body` over it in a child; each run starts from `directory` as it
// was at the call, and so is it left. A run fails the test when its answers
// were wrong (see DamageAnswers) or when it ended by a signal after a damage
// code was answered; a zeroed page LMDB meets first inside a walk may abort
// the process before anything answered (LMDB checks its pages by assertion
// there), which is counted, not failed.
ZeroedPageRuns ZeroEachPage(const std::string& directory, const std::string& file,
                            const std::vector<LmdbPage>& pages, const std::function<void(DamageAnswers&)>& body);

}  // namespace I2::Test
