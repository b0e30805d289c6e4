// Parses arbitrary bytes as a query and prints every tree it gets back.
// Besides crashes, leaks and sanitizer reports, it stops on a returned tree
// that has a node without its operands or a term without its value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "CTreeDatabase/QueryParser.h"

namespace {

void CheckComplete(const I2::QExpression& root) {
    std::vector<const I2::QExpression*> pending{&root};
    while (!pending.empty()) {
        const I2::QExpression* node = pending.back();
        pending.pop_back();
        if (auto* binary = dynamic_cast<const I2::QBinaryExpr*>(node)) {
            if (!binary->GetLeft() || !binary->GetRight()) std::abort();
            const I2::QExprType type = binary->GetType();
            if (type != I2::QExprType::AND && type != I2::QExprType::OR && type != I2::QExprType::NOTIN)
                std::abort();
            pending.push_back(binary->GetLeft());
            pending.push_back(binary->GetRight());
        } else if (auto* term = dynamic_cast<const I2::QTermExpression*>(node)) {
            if (!term->GetValue()) std::abort();
        } else {
            std::abort();  // the parser builds nothing else
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string query(reinterpret_cast<const char*>(data), size);
    try {
        I2::QueryParser parser(query);
        std::unique_ptr<I2::QExpression> tree = parser.QParse(0);
        if (!tree) std::abort();
        CheckComplete(*tree);
        volatile size_t length = tree->str().size();
        (void)length;
    } catch (const I2::QParseException&) {
        // A refused query is a normal outcome.
    }
    return 0;
}
