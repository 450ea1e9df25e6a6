// A panel with a clickable header that folds its body away and brings it back; the settings
// page builds its sections from it.
#ifndef AEROSPAN_FOLDABLEWIDGET_H
#define AEROSPAN_FOLDABLEWIDGET_H

#include <QWidget>

class QLabel;
class QPushButton;

class FoldableWidget : public QWidget {
    Q_OBJECT
public:
    explicit FoldableWidget(QWidget *parent = nullptr);
    QPushButton *topBtn() const { return m_topBtn; }
    QWidget *bottomWidget() const { return m_bottomWidget; }
    bool isFold() const { return m_isFold; }

public slots:
    void onHandleFold();

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void initUI();

    QPushButton *m_topBtn;
    QWidget *m_bottomWidget;
    bool m_isFold;
    QLabel *m_splitterLine;
};

#endif
