#include "CTreeDatabase/QueryExpr.h"

#include <string_view>

namespace I2 {

const std::string toEscapeItems = "(){},";

namespace {

std::string_view ExprTypeText(QExprType type) {
    switch (type) {
        case QExprType::TERM: return " TERM ";
        case QExprType::UNARY: return " UNARY ";
        case QExprType::NOT: return " NOT ";
        case QExprType::IN: return " IN ";
        case QExprType::NOTIN: return " NOTIN ";
        case QExprType::BINARY: return " BINARY ";
        case QExprType::AND: return " AND ";
        case QExprType::OR: return " OR ";
        default: return " ERR_OP ";
    }
}

void AppendValueText(const QValue& value, std::string& out) {
    if (auto* simple = dynamic_cast<const QSimpleValue*>(&value)) {
        out += simple->GetText();
    } else if (auto* list = dynamic_cast<const QListValue*>(&value)) {
        if (list->GetItems().empty()) return;
        out += "( ";
        for (const std::string& item : list->GetItems()) {
            out += item;
            out += ' ';
        }
        out += ") ";
    } else if (auto* range = dynamic_cast<const QRangeValue*>(&value)) {
        out += range->GetLow();
        out += " TO ";
        out += range->GetHigh();
    } else {
        out += value.str();
    }
}

}  // namespace

// The walks over whole trees, which read the node shapes.
class QExprWalk {
public:
    // Writes the text of a whole tree into one buffer. The walk keeps its own
    // stack (one frame per level of the tree) so that a tree as deep as a long
    // operator chain prints on any thread stack, in time linear in its size.
    static void AppendText(const QExpression& root, std::string& out) {
        struct Frame {
            const QExpression* node;
            uint8_t stage;  // how many of the node's parts are written
        };
        std::vector<Frame> stack;
        stack.push_back(Frame{&root, 0});
        while (!stack.empty()) {
            Frame& frame = stack.back();
            const QExpression* child = nullptr;
            switch (frame.node->m_shape) {
                case QExpression::Shape::BINARY: {
                    auto* node = static_cast<const QBinaryExpr*>(frame.node);
                    if (frame.stage == 0) {
                        out += '(';
                        child = node->GetLeft();
                    } else if (frame.stage == 1) {
                        out += ')';
                        out += ExprTypeText(node->GetType());
                        out += '(';
                        child = node->GetRight();
                    } else {
                        out += ')';
                        stack.pop_back();
                        continue;
                    }
                    ++frame.stage;
                    break;
                }
                case QExpression::Shape::UNARY: {
                    auto* node = static_cast<const QUnaryExpr*>(frame.node);
                    if (frame.stage == 1) {
                        stack.pop_back();
                        continue;
                    }
                    out += ExprTypeText(node->GetType());
                    child = node->GetOperand();
                    ++frame.stage;
                    break;
                }
                case QExpression::Shape::TERM: {
                    auto* node = static_cast<const QTermExpression*>(frame.node);
                    out += node->GetName();
                    out += ':';
                    if (node->GetValue()) AppendValueText(*node->GetValue(), out);
                    stack.pop_back();
                    continue;
                }
                case QExpression::Shape::OTHER:
                    out += frame.node->str();
                    stack.pop_back();
                    continue;
            }
            // `frame` may dangle from here on: the push can reallocate.
            if (child) stack.push_back(Frame{child, 0});
        }
    }

    // Releases the subtrees of a node that is being destroyed. Compound
    // children are emptied before they die, so no destructor ever recurses;
    // the pending list stays as small as the widest level of the tree (one
    // entry for a chain).
    static void ReleaseSubtrees(std::unique_ptr<QExpression> first, std::unique_ptr<QExpression> second) {
        std::vector<std::unique_ptr<QExpression>> pending;
        auto take = [&pending](std::unique_ptr<QExpression> node) {
            if (node && (node->m_shape == QExpression::Shape::BINARY || node->m_shape == QExpression::Shape::UNARY))
                pending.push_back(std::move(node));
            // Anything else owns no expression and dies here.
        };
        take(std::move(first));
        take(std::move(second));
        while (!pending.empty()) {
            std::unique_ptr<QExpression> node = std::move(pending.back());
            pending.pop_back();
            if (node->m_shape == QExpression::Shape::BINARY) {
                auto* binary = static_cast<QBinaryExpr*>(node.get());
                take(binary->ReleaseLeft());
                take(binary->ReleaseRight());
            } else {
                take(static_cast<QUnaryExpr*>(node.get())->ReleaseOperand());
            }
        }
    }
};

std::string QExprTypeStr(QExprType type) { return std::string(ExprTypeText(type)); }

QValue::~QValue() = default;

std::string QValue::str() const { return std::string(); }

QSimpleValue::QSimpleValue(std::string text) : QValue(QValueType::SIMPLE), m_text(std::move(text)) {}

std::string QSimpleValue::str() const { return m_text; }

QListValue::QListValue() : QValue(QValueType::LIST) {}

std::string QListValue::str() const {
    std::string out;
    AppendValueText(*this, out);
    return out;
}

QRangeValue::QRangeValue(std::string low, std::string high)
    : QValue(QValueType::RANGE), m_low(std::move(low)), m_high(std::move(high)) {}

std::string QRangeValue::str() const {
    std::string out;
    AppendValueText(*this, out);
    return out;
}

QExpression::~QExpression() = default;

QTermExpression::QTermExpression(std::string name) : QExpression(QExprType::TERM, Shape::TERM), m_name(std::move(name)) {}

QTermExpression::~QTermExpression() = default;

std::string QTermExpression::str() const {
    std::string out;
    QExprWalk::AppendText(*this, out);
    return out;
}

QBinaryExpr::QBinaryExpr() : QExpression(QExprType::BINARY, Shape::BINARY) {}

QBinaryExpr::~QBinaryExpr() { QExprWalk::ReleaseSubtrees(std::move(m_left), std::move(m_right)); }

std::string QBinaryExpr::str() const {
    std::string out;
    QExprWalk::AppendText(*this, out);
    return out;
}

QUnaryExpr::QUnaryExpr() : QExpression(QExprType::UNARY, Shape::UNARY) {}

QUnaryExpr::~QUnaryExpr() { QExprWalk::ReleaseSubtrees(std::move(m_operand), nullptr); }

std::string QUnaryExpr::str() const {
    std::string out;
    QExprWalk::AppendText(*this, out);
    return out;
}

}  // namespace I2
