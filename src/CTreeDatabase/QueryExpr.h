#pragma once
// The expression tree of a file-system query, and its values.
//
// A tree is built by QueryParser and walked by the search evaluator. Every
// node owns its children and every term owns its value, so deleting the root
// releases the whole tree. Trees of untrusted queries can be very deep (a
// long OR chain folds into a left spine as deep as it has terms), so neither
// destruction nor str() recurses: both walk the tree with a heap stack.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace I2 {

// Kinds of expression node. Values are part of the host interface.
enum class QExprType : int32_t {
    TERM = 0,
    UNARY = 1,
    NOT = 2,
    IN = 3,
    NOTIN = 4,   // the operator AND_NOTIN
    BINARY = 5,  // a binary node whose operator is not set yet
    AND = 6,
    OR = 7,
    ERR_OP = 8,  // no operator; never part of a tree
};

// The text of a kind, surrounding spaces included (" AND "); " ERR_OP " for
// any value outside the enumeration.
std::string QExprTypeStr(QExprType type);

// The characters whose escaping backslash is dropped inside quoted strings
// and lists: "(){},".
extern const std::string toEscapeItems;

enum class QValueType : int32_t {
    SIMPLE = 0,
    LIST = 1,
    RANGE = 2,
};

class QValue {
public:
    explicit QValue(QValueType type) : m_type(type) {}
    virtual ~QValue();
    // The base value has no text.
    virtual std::string str() const;

    QValueType GetValueType() const { return m_type; }

    QValue(const QValue&) = delete;
    QValue& operator=(const QValue&) = delete;

private:
    QValueType m_type;
};

// A bare word (backslashes kept as written) or the contents of a quoted string.
class QSimpleValue : public QValue {
public:
    explicit QSimpleValue(std::string text);
    std::string str() const override;

    const std::string& GetText() const { return m_text; }

private:
    std::string m_text;
};

// The items of "{a,b}", in the order written; items are not trimmed.
class QListValue : public QValue {
public:
    QListValue();
    // "" when empty, otherwise "( " then each item followed by " ", then ") ".
    std::string str() const override;

    const std::vector<std::string>& GetItems() const { return m_items; }
    void AddItem(std::string item) { m_items.push_back(std::move(item)); }

private:
    std::vector<std::string> m_items;
};

// "[low TO high]". The bounds stay text; numeric terms convert them.
class QRangeValue : public QValue {
public:
    QRangeValue(std::string low, std::string high);
    // low, " TO ", high.
    std::string str() const override;

    const std::string& GetLow() const { return m_low; }
    const std::string& GetHigh() const { return m_high; }

private:
    std::string m_low;
    std::string m_high;
};

class QExpression {
public:
    explicit QExpression(QExprType type) : m_type(type) {}
    virtual std::string str() const = 0;
    virtual ~QExpression();

    QExprType GetType() const { return m_type; }
    void SetType(QExprType type) { m_type = type; }

    QExpression(const QExpression&) = delete;
    QExpression& operator=(const QExpression&) = delete;

protected:
    // Which node class of this file an object is (derived classes included),
    // so that the walks over a tree need no dynamic_cast per node.
    enum class Shape : uint8_t { OTHER, TERM, BINARY, UNARY };
    QExpression(QExprType type, Shape shape) : m_type(type), m_shape(shape) {}

private:
    friend class QExprWalk;
    QExprType m_type;
    Shape m_shape = Shape::OTHER;
};

// name:value. The name is the word before the colon exactly as written.
class QTermExpression : public QExpression {
public:
    explicit QTermExpression(std::string name);
    ~QTermExpression() override;
    // name, ":", the value's text.
    std::string str() const override;

    const std::string& GetName() const { return m_name; }
    // Always set in a tree that the parser returns. The evaluator may work
    // on the value in place (convert or normalise it) through the non-const
    // form; the term keeps owning it.
    const QValue* GetValue() const { return m_value.get(); }
    QValue* GetValue() { return m_value.get(); }
    void SetValue(std::unique_ptr<QValue> value) { m_value = std::move(value); }

private:
    std::string m_name;
    std::unique_ptr<QValue> m_value;
};

// left <op> right. Constructed as BINARY with no operands; the parser sets
// the operator kind (AND, OR or NOTIN) and both operands.
class QBinaryExpr : public QExpression {
public:
    QBinaryExpr();
    ~QBinaryExpr() override;
    // "(", left, ")", the kind's text, "(", right, ")".
    std::string str() const override;

    // The non-const forms let an evaluator work on a subtree in place; the
    // node keeps owning its operands.
    const QExpression* GetLeft() const { return m_left.get(); }
    const QExpression* GetRight() const { return m_right.get(); }
    QExpression* GetLeft() { return m_left.get(); }
    QExpression* GetRight() { return m_right.get(); }
    void SetLeft(std::unique_ptr<QExpression> left) { m_left = std::move(left); }
    void SetRight(std::unique_ptr<QExpression> right) { m_right = std::move(right); }
    std::unique_ptr<QExpression> ReleaseLeft() { return std::move(m_left); }
    std::unique_ptr<QExpression> ReleaseRight() { return std::move(m_right); }

private:
    std::unique_ptr<QExpression> m_left;
    std::unique_ptr<QExpression> m_right;
};

// <op> operand. The parser never builds one; the evaluator ignores it.
class QUnaryExpr : public QExpression {
public:
    QUnaryExpr();
    ~QUnaryExpr() override;
    // The kind's text, then the operand's text.
    std::string str() const override;

    const QExpression* GetOperand() const { return m_operand.get(); }
    void SetOperand(std::unique_ptr<QExpression> operand) { m_operand = std::move(operand); }
    std::unique_ptr<QExpression> ReleaseOperand() { return std::move(m_operand); }

private:
    std::unique_ptr<QExpression> m_operand;
};

}  // namespace I2
