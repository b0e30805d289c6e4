#pragma once
// The deep consistency check of a file-system view: five rules over every
// version record, comparing it with its parent, its path and object GUID,
// and the stub, location and metadata records its flags promise. The rules
// only report.
#include "CTreeDatabase/DbViewValidator.h"

namespace I2 {

class FSView;

class FSViewValidator : public DbViewValidator {
public:
    explicit FSViewValidator(FSView* view);
    ~FSViewValidator() override;

    // A check returns an error only when it cannot do its work (which ends
    // the validation); a finding goes into the rule's result.
    CKoError CheckParentNodeRelation(const CTreeCursorBase& record, RuleResult* result) const;
    CKoError CheckNodePath(const CTreeCursorBase& record, RuleResult* result) const;
    CKoError CheckStubInStubTable(const CTreeCursorBase& record, RuleResult* result) const;
    CKoError CheckLocationInLocationTable(const CTreeCursorBase& record, RuleResult* result) const;
    CKoError CheckVersionMetadata(const CTreeCursorBase& record, RuleResult* result) const;

protected:
    bool DoCheckViewType() override;
    bool DoInitRules() override;
};

}  // namespace I2
