/*
 * Makes throw-away CAs and certificates by running the openssl program once per step, with its
 * output silenced, and judging each step only by its exit status. makeCa leaves name.pem and
 * name.key in the object's temporary directory, and makeCert finds its CA by exactly those names,
 * so makeCa must have run for caName first. makeCert then generates a key and request, signs it
 * with an extension file, and joins certificate and key into one PEM.
 */
#include "cert_maker.hpp"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace ruk {

namespace {

// A fixed path rather than a PATH search, since posix_spawn, unlike posix_spawnp, does not search.
constexpr const char* opensslPath = "/usr/bin/openssl";

bool appendFile(const std::string& from, std::ofstream& to)
{
  std::ifstream in(from);
  if (!in) return false;
  // Copies the whole file through its stream buffer; a missing source file is the only failure
  // reported.
  to << in.rdbuf();
  return true;
}

} // namespace

CertMaker::CertMaker() = default;

CertMaker::~CertMaker() = default;

bool CertMaker::runOpenssl(const std::vector<std::string>& args)
{
  std::vector<std::string> all = {opensslPath};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The strings in `all` own the characters and outlive the spawn, so the pointers stay valid
  // until waitpid returns.
  for (auto& a : all) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Both output streams go to /dev/null so openssl's chatter does not clutter the test log.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  const int rc = posix_spawn(&pid, opensslPath, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  // Retries only on EINTR; any other waitpid error counts as failure.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string CertMaker::makeCa(const std::string& name)
{
  const std::string cert = path(name + ".pem");
  const bool ok = runOpenssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
    "-keyout", path(name + ".key"), "-out", cert, "-days", "2", "-subj", "/CN=" + name,
    "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
  return ok ? cert : "";
}

CertMaker::Issued CertMaker::makeCert(const std::string& caName, const std::string& commonName,
  const std::vector<std::string>& altNames, bool forClient)
{
  Issued issued;
  // The serial is part of the name, so two certificates for the same commonName and CA (e.g.
  // "srv-by-ca-1", "srv-by-ca-2") never overwrite each other.
  const std::string base = path(commonName + "-by-" + caName + "-" + std::to_string(serial));
  const std::string key = base + ".key";
  const std::string csr = base + ".csr";
  const std::string cert = base + ".pem";
  const std::string ext = base + ".ext";
  {
    std::ofstream extFile(ext);
    extFile << "basicConstraints=CA:FALSE\n";
    extFile << "keyUsage=critical,digitalSignature\n";
    extFile << "extendedKeyUsage=" << (forClient ? "clientAuth" : "serverAuth") << "\n";
    extFile << "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n";
    if (!altNames.empty()) {
      extFile << "subjectAltName=";
      for (size_t i = 0; i < altNames.size(); i++) extFile << (i ? "," : "") << altNames[i];
      extFile << "\n";
    }
  }
  if (!runOpenssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
        key, "-out", csr, "-subj", "/CN=" + commonName})) {
    return issued;
  }
  // The serial advances only here, after the key step succeeded, and matches the number already
  // used in the file names.
  if (!runOpenssl({"x509", "-req", "-in", csr, "-CA", path(caName + ".pem"), "-CAkey", path(caName + ".key"),
        "-set_serial", std::to_string(serial++), "-days", "2", "-out", cert, "-extfile", ext})) {
    return issued;
  }
  const std::string pem = base + "-with-key.pem";
  {
    // Certificate first, then key; the scope flushes the file before its path is handed out.
    std::ofstream combined(pem);
    if (!appendFile(cert, combined) || !appendFile(key, combined)) return issued;
  }
  issued.certFile = cert;
  issued.keyFile = key;
  issued.pemFile = pem;
  return issued;
}

} // namespace ruk
