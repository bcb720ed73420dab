// Test-time fixtures for the updater: a loopback HTTPS server with its own CA, minisign keys
// and signatures made with the minisign tool, and small Debian packages made with dpkg-deb.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/atomic_file.h"
#include "common/crypto.h"
#include "common/json.h"
#include "desktop_update/package_install.h"
#include "desktop_update/update_state.h"
#include "desktop_update/updater.h"
#include "support/recording_app.h"
#include "support/temp_dir.h"

// posix_spawn takes the child's environment as an argument, so the server below gets this
// process's variables as they stand when it is started.
extern char** environ;

namespace pelk::desktop_update::testing {
namespace fs = std::filesystem;

inline std::string slurp(const fs::path& p) { return files::read_file(p).value_or(""); }
inline void spill(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  // The stream is a temporary that closes at the end of this statement, so the bytes are written
  // out before a tool or server started next opens the file. An existing file is replaced.
  std::ofstream(p, std::ios::binary) << bytes;
}

// Runs a tool and insists that it succeeds.
inline void must_run(const std::vector<std::string>& argv, std::string_view input = {}) {
  std::string out;
  auto status = run_program(argv, input, &out);
  // There are two ways to fail: no status at all, whose error text is added to the message, and a
  // non-zero exit, which is reported with the command line alone.
  if (!status || *status != 0) {
    std::string cmd;
    for (const auto& a : argv) cmd += a + " ";
    throw std::runtime_error("command failed: " + cmd + (status ? "" : status.error().text));
  }
}

// A CA and a certificate for 127.0.0.1 signed by it.
struct TestCa {
  fs::path ca_cert, cert, key;
  explicit TestCa(const fs::path& dir) {
    fs::create_directories(dir);
    ca_cert = dir / "ca.pem";
    cert = dir / "server.pem";
    key = dir / "server.key";
    const std::string openssl = "/usr/bin/openssl";
    // The CA signs itself (-x509), and -nodes leaves its key unencrypted so that the signing step
    // below never stops to ask for a passphrase.
    must_run({openssl, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
              "-keyout", (dir / "ca.key").string(), "-out", ca_cert.string(), "-days", "2", "-subj",
              "/CN=pelk test CA"});
    // This makes the server key and a signing request only; the certificate comes from the x509
    // step, which needs the CA files made above.
    must_run({openssl, "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
              key.string(), "-out", (dir / "server.csr").string(), "-subj", "/CN=127.0.0.1"});
    spill(dir / "ext.cnf", "subjectAltName=IP:127.0.0.1\n");
    must_run({openssl, "x509", "-req", "-in", (dir / "server.csr").string(), "-CA", ca_cert.string(), "-CAkey",
              (dir / "ca.key").string(), "-CAcreateserial", "-out", cert.string(), "-days", "2", "-extfile",
              (dir / "ext.cnf").string()});
  }
};

// The loopback server of testdata/update_server.py, serving the routes written to
// <root>/routes.json.
class UpdateServer {
 public:
  UpdateServer(const TestCa& ca, fs::path root) : root_(std::move(root)) {
    fs::create_directories(root_);
    // The route file exists before the script starts, with no routes in it until a test sets some.
    set_routes(json::OJson::object());
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard output becomes the write end of the pipe, over which the script reports
    // its port; the child has no use for the read end.
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const std::string script = std::string(PELK_SOURCE_DIR) + "/src/desktop_update/testdata/update_server.py";
    std::vector<std::string> argv = {"/usr/bin/python3", script, ca.cert.string(), ca.key.string(), root_.string()};
    // args points into the strings of argv, so argv must stay alive and unchanged until
    // posix_spawn returns. The list ends with a null pointer, as exec requires.
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) throw std::runtime_error("cannot start the update server");
    // The script prints its port as its first line, and waiting for that line also keeps tests
    // from connecting too early. The parent has closed its own write end, so a script that dies
    // before printing ends the loop with end of file instead of blocking; stoi then throws on the
    // empty line.
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(out[0]);
    port_ = std::stoi(line);
  }
  // Waiting after the signal reaps the child and makes sure it is gone before the directory it
  // serves from is deleted.
  ~UpdateServer() {
    ::kill(pid_, SIGTERM);
    int status;
    ::waitpid(pid_, &status, 0);
  }
  std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }
  // The whole table is replaced, so a route that is not repeated is dropped.
  void set_routes(const json::OJson& routes) { spill(root_ / "routes.json", json::dump_compact(routes)); }
  void put(const std::string& name, std::string_view bytes) { spill(root_ / name, bytes); }
  std::vector<json::Json> requests() const {
    std::vector<json::Json> out;
    std::istringstream in(slurp(root_ / "requests.log"));
    // The log holds one JSON value per line, in the order the server wrote them.
    for (std::string line; std::getline(in, line);) out.push_back(json::Json::parse(line));
    return out;
  }

 private:
  fs::path root_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// A minisign key pair made without a password.
struct MinisignKeys {
  fs::path pub, sec;
  explicit MinisignKeys(const fs::path& dir) {
    fs::create_directories(dir);
    pub = dir / "k.pub";
    sec = dir / "k.key";
    // -G generates the pair and -W leaves the secret key without a password, so sign() can run
    // unattended.
    must_run({"/usr/bin/minisign", "-G", "-W", "-p", pub.string(), "-s", sec.string()});
  }
  std::string public_file() const { return slurp(pub); }
  // The standard base64 of the signature file, as the release record carries it.
  std::string sign(const fs::path& file, bool legacy = false) const {
    // The signature lands beside the signed file, for example pkg.deb.minisig for pkg.deb, and
    // signing the same file again replaces it.
    fs::path sig = file.string() + ".minisig";
    std::vector<std::string> argv = {"/usr/bin/minisign", "-S", "-s", sec.string(), "-m", file.string(), "-x", sig.string()};
    // The legacy form signs the message itself; the default form signs a hash of it.
    if (legacy) argv.push_back("-l");
    must_run(argv);
    // The whole signature file is encoded, comment lines included, although the signatures inside
    // it are already base64 text.
    return crypto::base64_encode(slurp(sig));
  }
};

// A Debian package holding one small file.
inline std::string build_deb(const fs::path& dir, const std::string& version,
                             const std::string& package = "pelk-desktop", const std::string& compression = "gzip") {
  // The tree is named by version alone, so builds of one version share it; the control file is
  // rewritten each time, which keeps the package name right.
  fs::path tree = dir / ("tree-" + version);
  spill(tree / "DEBIAN" / "control", "Package: " + package + "\nVersion: " + version +
                                         "\nArchitecture: amd64\nMaintainer: Pelk tests <tests@pelk.invalid>\n"
                                         "Description: test package\n");
  spill(tree / "opt" / "pelk-test" / "VERSION", version + "\n");
  // The compression is part of the name, so packages of one version built with different
  // compressions do not overwrite each other.
  fs::path out = dir / (package + "_" + version + "_" + compression + "_amd64.deb");
  // --root-owner-group records root as the owner of the files without the test having to run as
  // root.
  must_run({"/usr/bin/dpkg-deb", "--root-owner-group", "-Z" + compression, "--build", tree.string(), out.string()});
  return slurp(out);
}

// A whole update setting: a runtime root, a loopback endpoint serving a signed release, a
// stand-in dpkg, and an application handle with the coordinator and the updater.
class UpdateRig {
 public:
  // The members are already built when this body runs, so the server is listening and the CA file
  // exists. The certificate variables point at the test CA and at a directory that is not there,
  // which keeps the system's certificates out of the tests.
  UpdateRig() {
    ::setenv("PELK_RUNTIME_ROOT", root().c_str(), 1);
    ::setenv("PELK_UPDATE_CHANNEL", "stable", 1);
    ::setenv("SSL_CERT_FILE", ca.ca_cert.c_str(), 1);
    ::setenv("SSL_CERT_DIR", (tmp.path() / "no-certs").c_str(), 1);
    // The script copies its second argument, the package path in a call such as "dpkg -i file", to
    // its own path plus ".pkg", where installed_package() looks for it.
    spill(fake_dpkg, "#!/bin/sh\ncp \"$2\" \"$0.pkg\"\n");
    // spill() creates a plain file, and without the execute permission it could not be started as
    // a program.
    fs::permissions(fake_dpkg, fs::perms::owner_all);
    UpdaterConfig c;
    c.endpoint = server.url("/latest.json");
    c.public_key = keys.public_file();
    c.current_version = "1.0.8";
    c.install.direct = true;
    c.install.dpkg = fake_dpkg;
    updater = std::make_unique<Updater>(c);
    // The application gets a plain pointer while the rig keeps ownership; obtain_updater() finds
    // the updater through it.
    app.updater_plugin = updater.get();
    // This has to come before any set_state() call, which looks the coordinator up in the
    // application.
    app.manage<DesktopUpdateCoordinator>();
  }

  fs::path root() const { return tmp.path() / "root"; }

  // The endpoint answers a record for version whose package is given (signed by our key
  // unless a signature is given).
  void serve(const std::string& version, const std::string& package, bool content_length = true,
             std::optional<std::string> signature = std::nullopt) {
    // One copy stays outside the served directory for minisign to sign, the other is what the
    // server hands out.
    spill(tmp.path() / "pkg.deb", package);
    server.put("pkg.deb", package);
    // A given signature goes into the record unchanged, so a test can announce one that does not
    // fit the package.
    json::OJson record = {{"version", version},
                          {"url", server.url("/pkg.deb")},
                          {"signature", signature ? *signature : keys.sign(tmp.path() / "pkg.deb")}};
    server.put("latest.json", json::dump_compact(record));
    // The files are in place before the routes name them.
    server.set_routes({{"/latest.json", {{"file", "latest.json"}}},
                       {"/pkg.deb", {{"file", "pkg.deb"}, {"content_length", content_length}}}});
  }
  // The package route disappears as well, since the table is replaced as a whole.
  void serve_status(int status) { server.set_routes({{"/latest.json", {{"status", status}}}}); }
  void set_state(const DesktopUpdateState& s) { app.state<DesktopUpdateCoordinator>()->set(s); }
  std::vector<DesktopUpdateState> published() {
    std::vector<DesktopUpdateState> out;
    // The payload goes through text to become the json::Json that state_from_json() takes. Each
    // recorded event has to hold a state, or value() fails.
    for (auto& e : app.events()) out.push_back(state_from_json(json::Json::parse(e.payload.dump())).value());
    return out;
  }
  std::string installed_package() const { return slurp(fake_dpkg.string() + ".pkg"); }

  // The order of these members matters. The paths below derive from tmp, and the server needs the
  // CA; on destruction the order reverses, so the server stops before its directory goes, and app
  // goes before the updater it points to.
  pelk::testing::TempDir tmp;
  TestCa ca{tmp.path() / "ca"};
  UpdateServer server{ca, tmp.path() / "www"};
  MinisignKeys keys{tmp.path() / "keys"};
  fs::path fake_dpkg = tmp.path() / "bin" / "dpkg";
  std::unique_ptr<Updater> updater;
  pelk::testing::RecordingApp app;
};

}  // namespace pelk::desktop_update::testing
