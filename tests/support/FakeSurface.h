// Recording fake of the dialog surface: keeps every control's state, records
// log text and message boxes, and answers boxes and file dialogs from scripts.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "DialogSurface.h"

namespace qzn::test {

// Setters reach m_controls through operator[], which creates an entry for an id on first use;
// getters go through Get, which leaves the map as it is. A test fills the answer queues before it
// drives the window and reads the recorded vectors afterwards.
class FakeSurface : public DialogSurface {
  public:
    // The defaults are also what a getter reports for an id that was never set: enabled, visible,
    // no text, no items, nothing selected.
    struct Control {
        bool enabled = true;
        bool visible = true;
        std::string text;
        std::vector<std::pair<std::string, uint32_t>> items;
        int selection = -1;
        int rangeLow = 0, rangeHigh = 100, pos = 0;
        bool marquee = false;
    };
    struct Box {
        std::string text;
        MsgIcon icon;
        MsgButtons buttons;
    };

    void EnableControl(int id, bool enable) override { m_controls[id].enabled = enable; }
    bool IsControlEnabled(int id) const override { return Get(id).enabled; }
    void ShowControl(int id, bool show) override { m_controls[id].visible = show; }
    bool IsControlVisible(int id) const override { return Get(id).visible; }
    void SetControlText(int id, const std::string& text) override { m_controls[id].text = text; }
    std::string GetControlText(int id) const override { return Get(id).text; }

    void ListReset(int id) override {
        m_controls[id].items.clear();
        m_controls[id].selection = -1;
    }
    // Returns the index of the new item: 0 for the first one after ListReset, then 1, and so on.
    int ListAdd(int id, const std::string& text, uint32_t data) override {
        m_controls[id].items.emplace_back(text, data);
        return static_cast<int>(m_controls[id].items.size()) - 1;
    }
    // An index outside the list, such as -1 or 3 in a list of three, clears the selection and the
    // text. A valid index leaves the text alone, so GetControlText does not follow the selected
    // item.
    void ListSetSelection(int id, int index) override {
        auto& c = m_controls[id];
        c.selection = (index >= 0 && index < static_cast<int>(c.items.size())) ? index : -1;
        if (c.selection < 0) c.text.clear();
    }
    int ListGetSelection(int id) const override { return Get(id).selection; }
    // The bounds check lets a caller pass on the -1 that ListGetSelection returns when nothing is
    // selected; the answer is then 0, the same as for an item stored with data 0.
    uint32_t ListItemData(int id, int index) const override {
        const auto& items = Get(id).items;
        return index >= 0 && index < static_cast<int>(items.size()) ? items[index].second : 0;
    }
    int ListCount(int id) const override { return static_cast<int>(Get(id).items.size()); }
    std::string ListItemText(int id, int index) const override {
        const auto& items = Get(id).items;
        return index >= 0 && index < static_cast<int>(items.size()) ? items[index].first : "";
    }

    void ProgressSetRange(int id, int low, int high) override {
        m_controls[id].rangeLow = low;
        m_controls[id].rangeHigh = high;
    }
    // m_progress mixes the positions of all progress controls in call order, without their ids,
    // while pos keeps the latest for each. Nothing is clamped to the range.
    void ProgressSetPos(int id, int pos) override {
        m_controls[id].pos = pos;
        m_progress.push_back(pos);
    }
    void ProgressSetMarquee(int id, bool on, int) override { m_controls[id].marquee = on; }

    void AppendText(int id, const std::string& text) override { m_controls[id].text += text; }

    // The box is recorded before an answer is chosen. A scripted answer is returned even if the
    // box has no such button; without a script, YesNo gets Yes and the other kinds get Ok.
    MsgAnswer MessageBox(const std::string& text, MsgIcon icon, MsgButtons buttons) override {
        m_boxes.push_back({text, icon, buttons});
        if (!m_boxAnswers.empty()) {
            MsgAnswer a = m_boxAnswers.front();
            m_boxAnswers.pop_front();
            return a;
        }
        return buttons == MsgButtons::YesNo ? MsgAnswer::Yes : MsgAnswer::Ok;
    }
    // The check box is left as it was shown unless m_checks scripts the user's choice.
    MsgAnswer MessageBoxWithCheck(const std::string& text, const std::string& checkText,
                                  bool& checked) override {
        // Recorded before the script changes it, so the mark shows the state the caller passed in.
        m_checkTexts.push_back(checkText + (checked ? " [x]" : " [ ]"));
        if (!m_checks.empty()) {
            checked = m_checks.front();
            m_checks.pop_front();
        }
        // Going through MessageBox also puts this box into m_boxes and uses up one entry of
        // m_boxAnswers, so scripts must count both kinds of box in order.
        return MessageBox(text, MsgIcon::None, MsgButtons::OkCancel);
    }
    std::optional<std::string> OpenFileDialog(const std::string& title,
                                              const std::string& filter) override {
        m_fileDialogs.push_back(title + "|" + filter);
        return NextPath();
    }
    std::optional<std::string> SaveFileDialog(const std::string& title, const std::string& filter,
                                              const std::string&) override {
        m_fileDialogs.push_back(title + "|" + filter);
        return NextPath();
    }

    // Scripts and records.
    std::deque<MsgAnswer> m_boxAnswers;
    // Open and save dialogs draw from this one queue in the order they appear. A nullopt entry
    // answers one dialog with no path and keeps the later entries for the next ones.
    std::deque<std::optional<std::string>> m_paths;
    std::deque<bool> m_checks;
    std::vector<std::string> m_checkTexts;
    std::vector<Box> m_boxes;
    std::vector<int> m_progress;
    std::vector<std::string> m_fileDialogs;
    std::map<int, Control> m_controls;

    const Control& Get(int id) const {
        // Static, so the reference returned for an unknown id stays valid after the call.
        static const Control EMPTY;
        auto it = m_controls.find(id);
        return it == m_controls.end() ? EMPTY : it->second;
    }
    std::string Log(int logId = 1008) const { return Get(logId).text; }
    // Log split into lines (each keeps no trailing "\n").
    std::vector<std::string> LogLines(int logId = 1008) const {
        std::vector<std::string> lines;
        std::string cur;
        for (char ch : Log(logId)) {
            if (ch == '\n') {
                lines.push_back(cur);
                cur.clear();
            } else {
                cur += ch;
            }
        }
        // Keeps a last line that has no line break yet. "a\nb" gives a and b, "a\n" gives just a,
        // and "a\n\nb" keeps the empty line in the middle.
        if (!cur.empty()) lines.push_back(cur);
        return lines;
    }

  private:
    // An empty queue answers like a dialog that was left without choosing a file.
    std::optional<std::string> NextPath() {
        if (m_paths.empty()) return std::nullopt;
        auto p = m_paths.front();
        m_paths.pop_front();
        return p;
    }
};

}  // namespace qzn::test
