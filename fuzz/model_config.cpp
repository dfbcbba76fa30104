// The model metadata reader: a model's config.json (or quantize_config.json) in the local hub
// cache, as whoever published the model wrote it, read by the model scan.
//
// Input: one byte (its low bit picks the file: 0 config.json, 1 quantize_config.json), then the
// file. A fixed cache around it holds one MLX model with a weights file, so the scan must always
// list that model, whatever the file says; a malformed file only means nothing is known from it.
// What is known must match reading the file as a document: model_type only when it is a string,
// the parameter count when num_parameters is a non-negative integer (or the size fields to
// estimate it are), the quantization "<bits>bit" when bits is a non-negative integer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

#include "fuzz_check.h"
#include "models/models.h"

namespace {

using namespace tolvi;
namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view kId = "acme/Tiny-Chat-mlx";

// A folder of its own, removed when the run ends.
struct Cache {
    fs::path root;
    fs::path hub;
    fs::path snapshot;
    ~Cache() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

void write(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    FUZZ_CHECK(out.good());
}

// Made once: hub/models--acme--Tiny-Chat-mlx/snapshots/rev/ with a 16-byte weights file.
const Cache& cache() {
    static const Cache c = [] {
        std::string templ = (fs::temp_directory_path() / "tolvi-fuzz-models-XXXXXX").string();
        FUZZ_CHECK(::mkdtemp(templ.data()) != nullptr);
        Cache made;
        made.root = templ;
        made.hub = made.root / "hub";
        made.snapshot = made.hub / "models--acme--Tiny-Chat-mlx" / "snapshots" / "rev";
        fs::create_directories(made.snapshot);
        write(made.snapshot / "model.safetensors", std::string(16, 'w'));
        return made;
    }();
    return c;
}

bool is_count(const json& doc, const char* key) {
    if (!doc.is_object()) return false;
    const auto it = doc.find(key);
    return it != doc.end() && (it->is_number_unsigned() || (it->is_number_integer() && it->get<std::int64_t>() >= 0));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input input(fuzz::as_text(data, size));
    const bool quantize = input.byte() & 1;
    const std::string_view file = input.rest();
    const Cache& c = cache();
    std::error_code ec;
    fs::remove(c.snapshot / "config.json", ec);
    fs::remove(c.snapshot / "quantize_config.json", ec);
    write(c.snapshot / (quantize ? "quantize_config.json" : "config.json"), file);

    const auto found = models::scan_models_in_dir(c.hub, 1000);
    FUZZ_CHECK(found.size() == 1);
    const models::ModelInfo& m = found.front();
    FUZZ_CHECK(m.id == kId && m.size_bytes == 16);

    const json doc = json::parse(file, nullptr, false);
    if (quantize) {
        FUZZ_CHECK(!m.model_type && !m.parameters);
        if (is_count(doc, "bits")) {
            FUZZ_CHECK(m.quantization == std::to_string(doc["bits"].get<std::uint64_t>()) + "bit");
        } else {
            FUZZ_CHECK(!m.quantization);
        }
    } else {
        FUZZ_CHECK(!m.quantization);
        const bool typed = doc.is_object() && doc.contains("model_type") && doc["model_type"].is_string();
        FUZZ_CHECK(m.model_type ==
                   (typed ? std::optional<std::string>(doc["model_type"].get<std::string>()) : std::nullopt));
        if (is_count(doc, "num_parameters")) {
            FUZZ_CHECK(m.parameters == doc["num_parameters"].get<std::uint64_t>());
        } else {
            FUZZ_CHECK(m.parameters.has_value() ==
                       (is_count(doc, "hidden_size") && is_count(doc, "num_hidden_layers")));
        }
    }
    // The registration and the operator's listing carry what was read.
    (void)models::to_json(m).dump();
    (void)models::render(m);
    return 0;
}
