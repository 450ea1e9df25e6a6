// Lists whose readers run in RCU read sections without a lock. Writers hold the owner's lock.
// A new entry's own links are written first; the link that makes it reachable is published
// last with a release store, so a reader sees either the old list or a complete entry.
#ifndef QN_RCULIST_H
#define QN_RCULIST_H

#include "tessel/linux-uspace/qn_list.h"
#include "tessel/linux-uspace/qn_rcu.h"

static inline void QN_InitListHead_RCU(QN_LIST_HEAD *Head)
{
    QN_InitListHead(Head);
}

static inline void QN_ListAdd_RCU(QN_LIST_HEAD *Entry, QN_LIST_HEAD *Head)
{
    QN_LIST_HEAD *next = Head->next;
    Entry->next = next;
    Entry->prev = Head;
    next->prev = Entry;
    QN_RcuAssignPointer(Head->next, Entry);
}

static inline void QN_ListAddTail_RCU(QN_LIST_HEAD *Entry, QN_LIST_HEAD *Head)
{
    QN_LIST_HEAD *prev = Head->prev;
    Entry->next = Head;
    Entry->prev = prev;
    Head->prev = Entry;
    QN_RcuAssignPointer(prev->next, Entry);
}

// Readers still on the entry can move on through its links; free it after a grace period.
static inline void QN_ListDel_RCU(QN_LIST_HEAD *Entry)
{
    Entry->next->prev = Entry->prev;
    QN_RcuAssignPointer(Entry->prev->next, Entry->next);
}

static inline void QN_ListReplace_RCU(QN_LIST_HEAD *Old, QN_LIST_HEAD *New)
{
    New->next = Old->next;
    New->prev = Old->prev;
    New->next->prev = New;
    QN_RcuAssignPointer(New->prev->next, New);
}

static inline void QN_HlistAddHead_RCU(QN_HLIST_NODE *Node, QN_HLIST_HEAD *Head)
{
    QN_HLIST_NODE *first = Head->next;
    Node->next = first;
    Node->prev = reinterpret_cast<QN_HLIST_NODE *>(Head);
    if (first != nullptr)
        first->prev = Node;
    QN_RcuAssignPointer(Head->next, Node);
}

static inline void QN_HlistDel_RCU(QN_HLIST_NODE *Node)
{
    if (Node->next != nullptr)
        Node->next->prev = Node->prev;
    QN_RcuAssignPointer(*_QN_HlistNextLink(Node->prev), Node->next);
}

// Only prev is cleared: next stays for readers that are still on the node.
static inline void QN_HlistDelInit_RCU(QN_HLIST_NODE *Node)
{
    if (QN_HlistUnhashed(Node))
        return;
    QN_HlistDel_RCU(Node);
    Node->prev = nullptr;
}

static inline QN_HLIST_NODE *QN_HlistFirst_RCU(QN_HLIST_HEAD *Head)
{
    return QN_RcuDereference(Head->next);
}

// Readers walk with these.
#define QN_ListForEachEntry_RCU(pos, head, member)                                                                     \
    for ((pos) = QN_ListEntry(QN_RcuDereference((head)->next), __typeof__(*(pos)), member); &(pos)->member != (head);  \
         (pos) = QN_ListEntry(QN_RcuDereference((pos)->member.next), __typeof__(*(pos)), member))
#define QN_HlistForEach_RCU(pos, head)                                                                                 \
    for ((pos) = QN_RcuDereference((head)->next); (pos) != nullptr; (pos) = QN_RcuDereference((pos)->next))

#endif
