// seed-demo: seeds the demonstration deployment into the default store.
//
//   seed-demo <master key file>
//
// The master key file is created (64 hex digits, mode 0600) when it does not
// exist, and used as it is when it does; but only once the store has been
// read, so a store that cannot be reached (no cluster file, say) leaves no key
// file behind. The deployment is written only when the demonstration domain
// is not registered yet, so running the demo again changes nothing. Exit 0 on
// success, 1 on a failure, 2 on usage.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "admin/domain_registry.h"
#include "admin/masterkey.h"
#include "demo/deployment.h"
#include "dns/crypto.h"
#include "tools/program.h"

namespace {

using korvel::program::MainTask;
using korvel::program::Outcome;
using korvel::program::TopError;

// Writes a fresh key to `path` unless something is there already.
std::expected<void, std::string> create_key_file(const std::string& path) {
    if (access(path.c_str(), F_OK) == 0) return {};
    unsigned char key[korvel::admin::MasterKey::kBytes];
    if (auto random = korvel::crypto::os_random(key, sizeof key); !random) return std::unexpected(random.error());
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(65);  // one buffer, wiped below: no stray copies of the key
    for (unsigned char c : key) {
        hex += kDigits[c >> 4];
        hex += kDigits[c & 15];
    }
    korvel::crypto::wipe(key, sizeof key);
    hex += '\n';
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0) return std::unexpected(path + ": cannot create the key file");
    const bool written = write(fd, hex.data(), hex.size()) == static_cast<ssize_t>(hex.size());
    korvel::crypto::wipe(hex.data(), hex.size());
    if (close(fd) != 0 || !written) return std::unexpected(path + ": cannot write the key file");
    return {};
}

Outcome seed(const std::string& key_path) {
    auto db = korvel::fdb::Database::open();
    if (!db) return std::unexpected(TopError{db.error().debug()});
    const korvel::admin::DomainRegistry domains{*db, nullptr};
    auto existing = domains.get_by_name(korvel::demo::kDemoDomain);
    if (!existing) return std::unexpected(TopError{existing.error().debug()});
    if (auto created = create_key_file(key_path); !created) {
        std::fprintf(stderr, "seed-demo: %s\n", created.error().c_str());
        return 1;
    }
    auto master = korvel::admin::MasterKey::from_file(key_path);
    if (!master) {
        std::fprintf(stderr, "seed-demo: %s\n", master.error().display().c_str());
        return 1;
    }
    if (*existing) {
        std::printf("the demo deployment is already seeded (%s is registered)\n", korvel::demo::kDemoDomain.data());
        return 0;
    }
    auto deployment = korvel::demo::demo_deployment(*master);
    if (!deployment) return std::unexpected(TopError{deployment.error()});
    if (auto written = deployment->write(**db); !written) return std::unexpected(TopError{written.error()});
    std::printf("seeded the demo deployment: %zu rows (tenants acme, acme-legacy, globex; domain %s)\n",
                deployment->rows().size(), korvel::demo::kDemoDomain.data());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    return korvel::program::run(argc, argv, {}, [](const korvel::text::Options& args) -> std::variant<int, MainTask> {
        if (args.args().size() != 1) {
            std::fprintf(stderr, "usage: seed-demo <master key file>\n");
            return 2;
        }
        const std::string path = args.args()[0];
        return MainTask([path]() { return seed(path); });
    });
}
