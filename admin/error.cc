#include "admin/error.h"

#include "text/quote.h"

namespace korvel::admin {

namespace {

template <class... F>
struct Overload : F... {
    using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace

const std::string& AdminError::text() const {
    return std::visit(Overload{[](const Conflict& c) -> const std::string& { return c.detail; },
                               [](const auto& e) -> const std::string& { return e.text; }},
                      kind_);
}

std::string AdminError::display() const {
    static constexpr const char* kPrefix[] = {"fdb: ", "dns: ", "invalid: ", "conflict: ", "internal: "};
    return kPrefix[kind_.index()] + text();
}

std::string AdminError::debug() const {
    static constexpr const char* kName[] = {"Fdb", "Dns", "Invalid", "Conflict", "Internal"};
    if (const Conflict* c = get_if<Conflict>()) {
        return "Conflict { detail: " + text::debug_quote(c->detail) +
               ", existing_id: " + text::debug_quote(c->existing_id) + " }";
    }
    return std::string(kName[kind_.index()]) + "(" + text::debug_quote(text()) + ")";
}

}  // namespace korvel::admin
