// The receiver of a diagnosis run's end call and notices in the tests.
#ifndef QN_TEST_GUI_DIAGNOSIS_TEST_H
#define QN_TEST_GUI_DIAGNOSIS_TEST_H

#include <vector>

#include <QDialog>
#include <QStringList>

// Stands for the main window: records the end-of-run call and the notices.
class DiagReceiver : public QDialog {
    Q_OBJECT
public:
    struct Result {
        bool networkOK, orchOK, resetPassword;
    };
    std::vector<Result> results;
    QStringList notices;

public slots:
    void showDiagnosisResult(bool networkOK, bool orchOK, bool resetPassword)
    {
        results.push_back({networkOK, orchOK, resetPassword});
    }
    void onChangePass() { notices << "changePass"; }
    void onKicked() { notices << "kicked"; }
    void onLogout(bool a, bool b, bool c, bool d)
    {
        notices << QString("logout %1%2%3%4").arg(int(a)).arg(int(b)).arg(int(c)).arg(int(d));
    }
};

#endif
