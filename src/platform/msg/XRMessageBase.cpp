/*
 * Wraps protobuf for any generated message. The binary form goes into a BinaryBuffer's own string,
 * and the text form is one line with trailing spaces trimmed. Field-number access goes through
 * descriptors and reflection, and FindField is the shared check of number, singularity and kind
 * before any typed get or set. A load-time initializer builds the descriptors of four message
 * files before any of this runs. Every decode failure clears the message, so callers never see a
 * half-filled one.
 */
#include "platform/msg/XRMessageBase.h"

#include <climits>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/tokenizer.h>
#include <google/protobuf/text_format.h>

#include "platform/base/ErrorCodes.h"
#include "platform/msg/IdxMetadata.pb.h"
#include "platform/msg/Indexing.pb.h"
#include "platform/msg/Kel.pb.h"
#include "platform/msg/databrowse.pb.h"

namespace I2 {

namespace {

// Every message file's descriptors are built when the library loads. Built
// at a first use instead, under the message library's own once-only lock, a
// child could find that lock held for ever by a thread of its parent that
// was in the middle of that first use (a view's first properties read).
[[maybe_unused]] const bool g_descriptorsBuilt = [] {
    (void)Indexing::DbComponent::descriptor();
    (void)IdxMetadata::ItemAttributes::descriptor();
    (void)Kel::SnapJobDetails::descriptor();
    (void)databrowse::AFileFilterEntry::descriptor();
    return true;
}();

using google::protobuf::FieldDescriptor;
using google::protobuf::Reflection;
using ErrorCode::kInvalidArgument;

// The first complaint of the text parser, kept for the error message.
class FirstError : public google::protobuf::io::ErrorCollector {
public:
    void AddError(int line, google::protobuf::io::ColumnNumber column, const std::string& message) override {
        // Only the first error is kept; later ones are ignored.
        if (!m_text.empty()) return;
        m_text = "line " + std::to_string(line + 1) + " column " + std::to_string(column + 1) + ": " + message;
    }
    const std::string& text() const { return m_text; }

private:
    std::string m_text;
};

// The singular field `number` of `message` when it has the wanted kind.
const FieldDescriptor* FindField(const XRMessageBase& message, int number, FieldDescriptor::CppType kind, CKoError& err) {
    const FieldDescriptor* field = message.GetDescriptor()->FindFieldByNumber(number);
    // Repeated fields are refused because the singular reflection getters and setters used by
    // callers do not apply to them.
    if (field == nullptr || field->is_repeated()) {
        err = FXErrorUtil::ErrorErrNo(FX_LOC, kInvalidArgument, "Message [%s] has no single field [%d]",
                                      message.GetTypeName().c_str(), number);
        return nullptr;
    }
    // CPPTYPE_INT64 as the wanted kind means any integer-like field, so a bool or enum field
    // passes a GetInt64 request; every other kind must match exactly.
    bool integer = kind == FieldDescriptor::CPPTYPE_INT64;
    FieldDescriptor::CppType have = field->cpp_type();
    bool matches = integer ? (have == FieldDescriptor::CPPTYPE_INT32 || have == FieldDescriptor::CPPTYPE_INT64 ||
                              have == FieldDescriptor::CPPTYPE_UINT32 || have == FieldDescriptor::CPPTYPE_UINT64 ||
                              have == FieldDescriptor::CPPTYPE_BOOL || have == FieldDescriptor::CPPTYPE_ENUM)
                           : have == kind;
    if (!matches) {
        err = FXErrorUtil::ErrorErrNo(FX_LOC, kInvalidArgument, "Field [%d] of message [%s] is of type [%s]", number,
                                      message.GetTypeName().c_str(), field->cpp_type_name());
        return nullptr;
    }
    return field;
}

}  // namespace

CKoError SerializeBinary(const XRMessageBase& message, BinaryBuffer& buffer) {
    // Serializing into the buffer's own string replaces any borrowed pointer it held.
    std::string& bytes = buffer.OwnedBytes();
    bytes.clear();
    if (!message.SerializeToString(&bytes)) {
        // Even on failure the buffer is pointed at its own string, so it no longer shows what it
        // held before the call.
        buffer.ShowOwnedBytes();
        return FXErrorUtil::ErrorErrNo(FX_LOC, kInvalidArgument, "Failed to serialize message [%s]",
                                       message.GetTypeName().c_str());
    }
    buffer.ShowOwnedBytes();
    return CKoError::Success();
}

CKoError UnserializeBinary(XRMessageBase& message, const BinaryBuffer& buffer) {
    CKoError err = UnserializeBinary(message, buffer.getBuffer(), buffer.getBufferSize());
    return err.Push(FX_LOC);
}

CKoError UnserializeBinary(XRMessageBase& message, const void* data, uint64_t length) {
    // Clearing first means every path, including the zero-length success, leaves no fields from
    // before the call.
    message.Clear();
    if (length == 0) return CKoError::Success();
    // The protobuf reader takes an int length; a larger run cannot be a message of ours.
    if (data == nullptr || length > static_cast<uint64_t>(INT_MAX)) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, kInvalidArgument, "Invalid buffer of [%llu] bytes for message [%s]",
                                       static_cast<unsigned long long>(length), message.GetTypeName().c_str());
    }
    if (!message.ParseFromArray(data, static_cast<int>(length))) {
        // A failed parse may have filled some fields; clearing keeps the empty-on-failure rule.
        message.Clear();
        return FXErrorUtil::ErrorErrNo(FX_LOC, kInvalidArgument, "Damaged binary form of message [%s], [%llu] bytes",
                                       message.GetTypeName().c_str(), static_cast<unsigned long long>(length));
    }
    return CKoError::Success();
}

std::string SerializeText(const XRMessageBase& message) {
    google::protobuf::TextFormat::Printer printer;
    // Single-line mode separates fields with spaces and leaves one after the last, which the loop
    // below trims, so "id: 5 " becomes "id: 5" and an empty message gives "".
    printer.SetSingleLineMode(true);
    std::string text;
    printer.PrintToString(message, &text);
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

CKoError UnserializeText(XRMessageBase& message, const std::string& text) {
    FirstError errors;
    google::protobuf::TextFormat::Parser parser;
    // Parser errors go to FirstError so that the returned error names where parsing first stopped.
    parser.RecordErrorsTo(&errors);
    if (!parser.ParseFromString(text, &message)) {
        message.Clear();
        return FXErrorUtil::ErrorErrNo(FX_LOC, kInvalidArgument, "Damaged text form of message [%s]: %s",
                                       message.GetTypeName().c_str(), errors.text().c_str());
    }
    return CKoError::Success();
}

// Unlike the typed accessors, IsSet checks no kind and answers false for an unknown number instead
// of an error.
bool IsSet(const XRMessageBase& message, int number) {
    const FieldDescriptor* field = message.GetDescriptor()->FindFieldByNumber(number);
    if (field == nullptr) return false;
    const Reflection* reflection = message.GetReflection();
    // A repeated field counts as set when it holds at least one element; a singular one when its
    // has-bit is on.
    return field->is_repeated() ? reflection->FieldSize(message, field) > 0 : reflection->HasField(message, field);
}

CKoError GetInt64(const XRMessageBase& message, int number, int64_t& value) {
    CKoError err;
    const FieldDescriptor* field = FindField(message, number, FieldDescriptor::CPPTYPE_INT64, err);
    if (field == nullptr) return err;
    const Reflection* r = message.GetReflection();
    // FindField admitted only integer, bool and enum kinds, so the default case is the enum, read
    // as its number.
    switch (field->cpp_type()) {
        case FieldDescriptor::CPPTYPE_INT32: value = r->GetInt32(message, field); break;
        case FieldDescriptor::CPPTYPE_INT64: value = r->GetInt64(message, field); break;
        case FieldDescriptor::CPPTYPE_UINT32: value = r->GetUInt32(message, field); break;
        // A uint64 above INT64_MAX comes back negative, for example 2^63 reads as INT64_MIN.
        case FieldDescriptor::CPPTYPE_UINT64: value = static_cast<int64_t>(r->GetUInt64(message, field)); break;
        case FieldDescriptor::CPPTYPE_BOOL: value = r->GetBool(message, field) ? 1 : 0; break;
        default: value = r->GetEnumValue(message, field); break;
    }
    return CKoError::Success();
}

CKoError SetInt64(XRMessageBase& message, int number, int64_t value) {
    CKoError err;
    const FieldDescriptor* field = FindField(message, number, FieldDescriptor::CPPTYPE_INT64, err);
    if (field == nullptr) return err;
    const Reflection* r = message.GetReflection();
    switch (field->cpp_type()) {
        // Narrowing keeps the low 32 bits, so 0x100000005 stored in an int32 field reads back as
        // 5.
        case FieldDescriptor::CPPTYPE_INT32: r->SetInt32(&message, field, static_cast<int32_t>(value)); break;
        case FieldDescriptor::CPPTYPE_INT64: r->SetInt64(&message, field, value); break;
        case FieldDescriptor::CPPTYPE_UINT32: r->SetUInt32(&message, field, static_cast<uint32_t>(value)); break;
        case FieldDescriptor::CPPTYPE_UINT64: r->SetUInt64(&message, field, static_cast<uint64_t>(value)); break;
        // Any non-zero value stores true.
        case FieldDescriptor::CPPTYPE_BOOL: r->SetBool(&message, field, value != 0); break;
        default:
            // A value the enumeration does not name would not be kept as set.
            if (value < INT_MIN || value > INT_MAX || field->enum_type()->FindValueByNumber(static_cast<int>(value)) == nullptr) {
                return FXErrorUtil::ErrorErrNo(FX_LOC, kInvalidArgument,
                                               "Value [%lld] is not one of [%s] for field [%d]",
                                               static_cast<long long>(value), field->enum_type()->full_name().c_str(), number);
            }
            r->SetEnumValue(&message, field, static_cast<int>(value));
            break;
    }
    return CKoError::Success();
}

CKoError GetString(const XRMessageBase& message, int number, std::string& value) {
    CKoError err;
    const FieldDescriptor* field = FindField(message, number, FieldDescriptor::CPPTYPE_STRING, err);
    if (field == nullptr) return err;
    // An unset field yields its declared default, or "" without one.
    value = message.GetReflection()->GetString(message, field);
    return CKoError::Success();
}

CKoError SetString(XRMessageBase& message, int number, const std::string& value) {
    CKoError err;
    const FieldDescriptor* field = FindField(message, number, FieldDescriptor::CPPTYPE_STRING, err);
    if (field == nullptr) return err;
    message.GetReflection()->SetString(&message, field, value);
    return CKoError::Success();
}

XRMessageBase* GetObject(XRMessageBase& message, int number, bool create) {
    CKoError err;
    // The error is discarded; a missing or non-message field simply gives null.
    const FieldDescriptor* field = FindField(message, number, FieldDescriptor::CPPTYPE_MESSAGE, err);
    if (field == nullptr) return nullptr;
    const Reflection* r = message.GetReflection();
    // Without create an absent field gives null and leaves the message untouched.
    if (!create && !r->HasField(message, field)) return nullptr;
    // MutableMessage makes the field present, so with create true even a lookup that writes
    // nothing leaves the sub-message set and serialized.
    return r->MutableMessage(&message, field);
}

}  // namespace I2
