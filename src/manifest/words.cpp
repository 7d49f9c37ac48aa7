#include "manifest/words.hpp"

#include <array>
#include <cstddef>

namespace quillora::manifest {
namespace {

struct Sentence {
    std::string_view english, chinese;
};

// In the order of FailureKind.
constexpr std::array<Sentence, 8> kSentences{{
    {"Quillora’s data folder cannot be used, or another copy of Quillora holds it.",
     "Quillora 的数据文件夹无法使用，或正被另一个 Quillora 占用。"},
    {"A program Quillora needs is missing from this computer.", "这台电脑上缺少 Quillora 需要的一个程序。"},
    {"Quillora’s own files are missing or damaged. Installing it again may help.",
     "Quillora 自带的文件缺失或已损坏，重新安装也许能解决。"},
    {"No free network port was found for Quillora’s services.", "找不到可供 Quillora 服务使用的空闲网络端口。"},
    {"The vector store did not start.", "向量存储没有启动。"},
    {"The backend did not become ready.", "后端服务没有就绪。"},
    {"A service Quillora needs stopped after it had started.", "Quillora 需要的一个服务在启动后停止了。"},
    {"The page in this window keeps crashing.", "此窗口中的页面反复崩溃。"},
}};

bool after_start(FailureKind kind) { return kind == FailureKind::ServiceStopped || kind == FailureKind::PageCrashing; }

}  // namespace

FailurePageLabels interface_labels(bool chinese) {
    if (!chinese) return {};
    return {"Quillora 无法启动",
            {},
            "详情请查看 {logs}",
            "重试",
            "打开日志文件夹",
            "退出",
            "没有程序能打开该文件夹。日志在 {logs}"};
}

FailurePageLabels failure_page_labels(FailureKind kind, bool chinese) {
    const Sentence& sentence = kSentences.at(static_cast<std::size_t>(kind));
    FailurePageLabels labels = interface_labels(chinese);
    labels.summary = chinese ? sentence.chinese : sentence.english;
    if (after_start(kind)) labels.heading = chinese ? "Quillora 已停止工作" : "Quillora stopped working";
    return labels;
}

}  // namespace quillora::manifest
