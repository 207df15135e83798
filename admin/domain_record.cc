/*
 * Defines the JSON layouts that text/json.h uses to write and read DkimPublished and DomainRecord,
 * and the three entry points built on them. Each layout is a function-local static, built once on
 * first use and then shared. serialize and decode hand the whole record to json::encode and
 * json::decode. DomainKeys::read runs the same DomainRecord layout but keeps only three texts, so
 * it accepts and refuses exactly the inputs decode does.
 */
#include "admin/domain_record.h"

namespace korvel::admin {

const json::Format<DkimPublished>& DkimPublished::json_format() {
    // Both keys are required, so a dkim_published object missing either one makes the whole
    // DomainRecord unreadable.
    static const json::Format<DkimPublished> format(
        "DkimPublished", {
                             json::field<&DkimPublished::selector>("selector").required(),
                             json::field<&DkimPublished::verified_at>("verified_at").required(),
                         });
    return format;
}

const json::Format<DomainRecord>& DomainRecord::json_format() {
    using R = DomainRecord;
    // The order of this list sets the order of keys when writing. It also sets the element order
    // of the eleven-element array form that decode accepts.
    static const json::Format<R> format("DomainRecord",
                                        {
                                            json::field<&R::domain_id>("domainId"),
                                            json::field<&R::domain>("domain").required(),
                                            json::field<&R::tenant>("tenant").required(),
                                            json::field<&R::selectors>("selectors"),
                                            json::field<&R::active_selector>("active_selector").skip_if_empty(),
                                            json::field<&R::dkim_published>("dkim_published").skip_if_empty(),
                                            json::field<&R::created_at>("created_at"),
                                            json::field<&R::at_rest>("atRest"),
                                            json::field<&R::settings>("settings").skip_if_empty(),
                                            json::field<&R::dns_mode>("dnsMode").skip_if_default(),
                                            json::field<&R::status_override>("statusOverride").skip_if_empty(),
                                        });
    return format;
}

std::string DomainRecord::serialize() const { return json::encode(*this); }

std::optional<DomainRecord> DomainRecord::decode(std::string_view bytes) {
    auto record = json::decode<DomainRecord>(bytes);
    if (!record) return std::nullopt;
    return std::move(*record);
}

bool DomainKeys::read(std::string_view bytes) {
    return bool(DomainRecord::json_format().decode_texts(bytes, texts_));
}

}  // namespace korvel::admin
