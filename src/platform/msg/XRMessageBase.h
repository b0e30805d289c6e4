#pragma once
// The message base: every generated message class (Indexing::DbProps,
// IdxMetadata::IdxMetaData, ...) is a protobuf message in proto2 syntax, so a
// field keeps whether it was set. Code reads and writes fields through the
// generated accessors; the functions below add what the callers need beyond
// them: the binary form (protobuf wire format) in a BinaryBuffer, the text
// form (protobuf text format on one line), and access by field number.
//
// Nothing here trusts the bytes it decodes: a damaged binary or text form is
// refused with error 22 and leaves the message empty.
#include <cstdint>
#include <string>

#include <google/protobuf/message.h>

#include "platform/base/CKoError.h"
#include "platform/msg/BinaryBuffer.h"

namespace I2 {

using XRMessageBase = google::protobuf::Message;

CKoError SerializeBinary(const XRMessageBase& message, BinaryBuffer& buffer);
CKoError UnserializeBinary(XRMessageBase& message, const BinaryBuffer& buffer);
CKoError UnserializeBinary(XRMessageBase& message, const void* data, uint64_t length);

std::string SerializeText(const XRMessageBase& message);
CKoError UnserializeText(XRMessageBase& message, const std::string& text);

// Access by field number. Integer access covers every integer, enumeration
// and bool field: reads widen to 64 bits, writes keep the field's own width
// (the low bits). A field number the message does not have, or a field of
// another kind, is error 22. An unset field reads as its default.
bool IsSet(const XRMessageBase& message, int field);  // a list: not empty
CKoError GetInt64(const XRMessageBase& message, int field, int64_t& value);
CKoError SetInt64(XRMessageBase& message, int field, int64_t value);
CKoError GetString(const XRMessageBase& message, int field, std::string& value);
CKoError SetString(XRMessageBase& message, int field, const std::string& value);
// The sub-message of a singular message field: null when it is absent and
// create is false, or when the field is no such field.
XRMessageBase* GetObject(XRMessageBase& message, int field, bool create);

}  // namespace I2
