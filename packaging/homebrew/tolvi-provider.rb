# Builds tolvi-provider from source and runs it as a per-user launchd service.
#
# Homebrew installs formulae from taps only, so this file is copied into a tap of your own:
#   brew tap-new --no-git local/tolvi
#   cp packaging/homebrew/tolvi-provider.rb "$(brew --repository local/tolvi)/Formula/"
#   brew install --HEAD local/tolvi/tolvi-provider
#   brew services start tolvi-provider
#
# No release has been tagged yet: the first one adds its `url` and `sha256` here, above `head`.
class TolviProvider < Formula
  desc "Turns an Apple Silicon Mac into an inference node of the Tolvi network"
  homepage "https://tolvi.io"
  head "https://github.com/tolvi-io/tolvi-provider.git", branch: "main"

  depends_on "boost" => :build
  depends_on "cli11" => :build
  depends_on "cmake" => :build
  depends_on "fmt" => :build
  depends_on "ninja" => :build
  depends_on "nlohmann-json" => :build
  depends_on "spdlog" => :build
  depends_on "tomlplusplus" => :build
  depends_on arch: :arm64
  depends_on macos: :ventura
  # Compiled in, but its certificate store (through ca-certificates) is the one TLS trusts.
  depends_on "openssl@3"

  def install
    # Self-contained: fmt, spdlog, toml++, Boost.URL and OpenSSL are compiled in, so upgrading
    # them never stops the installed service from starting.
    system "cmake", "-S", ".", "-B", "build", "-G", "Ninja",
                    "-DTOLVI_SELF_CONTAINED=ON", "-DTOLVI_BUILD_TESTS=OFF", *std_cmake_args
    system "cmake", "--build", "build"
    bin.install "build/bin/tolvi-provider"
  end

  service do
    # The node's own log file, the one `tolvi-provider logs` reads: $TMPDIR/tolvi-provider.log,
    # where TMPDIR is the per-user temporary folder a login shell gets.
    run ["/bin/sh", "-c", 'exec "$0" serve >>"$(getconf DARWIN_USER_TEMP_DIR)tolvi-provider.log" 2>&1',
         opt_bin/"tolvi-provider"]
    keep_alive successful_exit: false
    environment_variables PATH: std_service_path_env
  end

  test do
    assert_match(/^tolvi-provider \d+\.\d+\.\d+ /, shell_output("#{bin}/tolvi-provider --version"))
    assert_match "Usage: tolvi-provider", shell_output("#{bin}/tolvi-provider --help")
  end
end
