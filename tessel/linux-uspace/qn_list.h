// Intrusive doubly linked lists and hash lists on liburcu's link records. None of these helpers
// locks: the owner of a list serialises its writers (and uses qn_rculist.h for lock-free readers).
#ifndef QN_LIST_H
#define QN_LIST_H

#include <urcu/hlist.h>
#include <urcu/list.h>

#include "tessel/include/qn_types.h"

typedef struct cds_list_head QN_PLATFORM_LIST_HEAD;
typedef struct cds_hlist_head QN_PLATFORM_HLIST_HEAD;
typedef struct cds_hlist_node QN_PLATFORM_HLIST_NODE;
typedef QN_PLATFORM_LIST_HEAD QN_LIST_HEAD;
typedef QN_PLATFORM_HLIST_HEAD QN_HLIST_HEAD;
typedef QN_PLATFORM_HLIST_NODE QN_HLIST_NODE;

// A head defined and made empty in one statement.
#define QN_LIST_HEAD_INIT(name)                                                                                        \
    {                                                                                                                  \
        &(name), &(name)                                                                                               \
    }
#define QN_LIST_HEAD_DEFINE(name) QN_LIST_HEAD name = QN_LIST_HEAD_INIT(name)

#define QN_ListEntry(ptr, type, member) QN_CONTAINER_OF(ptr, type, member)
#define QN_ListFirstEntry(head, type, member) QN_ListEntry((head)->next, type, member)
#define QN_ListForEach(pos, head) for ((pos) = (head)->next; (pos) != (head); (pos) = (pos)->next)
#define QN_ListForEachSafe(pos, n, head)                                                                               \
    for ((pos) = (head)->next, (n) = (pos)->next; (pos) != (head); (pos) = (n), (n) = (pos)->next)
#define QN_ListForEachEntry(pos, head, member)                                                                         \
    for ((pos) = QN_ListEntry((head)->next, __typeof__(*(pos)), member); &(pos)->member != (head);                     \
         (pos) = QN_ListEntry((pos)->member.next, __typeof__(*(pos)), member))
#define QN_ListForEachEntrySafe(pos, n, head, member)                                                                  \
    for ((pos) = QN_ListEntry((head)->next, __typeof__(*(pos)), member),                                               \
        (n) = QN_ListEntry((pos)->member.next, __typeof__(*(pos)), member);                                            \
         &(pos)->member != (head); (pos) = (n), (n) = QN_ListEntry((n)->member.next, __typeof__(*(n)), member))
#define QN_HlistEntry(ptr, type, member) QN_CONTAINER_OF(ptr, type, member)
#define QN_HlistForEach(pos, head) for ((pos) = (head)->next; (pos) != nullptr; (pos) = (pos)->next)
#define QN_HlistForEachSafe(pos, n, head)                                                                              \
    for ((pos) = (head)->next; (pos) != nullptr && ((n) = (pos)->next, 1); (pos) = (n))

static inline void QN_InitListHead(QN_LIST_HEAD *Head)
{
    Head->next = Head;
    Head->prev = Head;
}

static inline BOOL QN_ListEmpty(const QN_LIST_HEAD *Head)
{
    return Head->next == Head;
}

static inline void _QN_ListInsert(QN_LIST_HEAD *Entry, QN_LIST_HEAD *Prev, QN_LIST_HEAD *Next)
{
    Next->prev = Entry;
    Entry->next = Next;
    Entry->prev = Prev;
    Prev->next = Entry;
}

static inline void QN_ListAdd(QN_LIST_HEAD *Entry, QN_LIST_HEAD *Head)
{
    _QN_ListInsert(Entry, Head, Head->next);
}

static inline void QN_ListAddTail(QN_LIST_HEAD *Entry, QN_LIST_HEAD *Head)
{
    _QN_ListInsert(Entry, Head->prev, Head);
}

// Unlinks; the entry's own links are left as they were.
static inline void QN_ListDel(QN_LIST_HEAD *Entry)
{
    Entry->next->prev = Entry->prev;
    Entry->prev->next = Entry->next;
}

static inline void QN_ListDelInit(QN_LIST_HEAD *Entry)
{
    QN_ListDel(Entry);
    QN_InitListHead(Entry);
}

static inline void QN_ListReplace(QN_LIST_HEAD *Old, QN_LIST_HEAD *New)
{
    New->next = Old->next;
    New->prev = Old->prev;
    New->prev->next = New;
    New->next->prev = New;
}

// Moves every entry of List, in order, to the front of Head; List itself is not reset.
static inline void QN_ListSplice(QN_LIST_HEAD *List, QN_LIST_HEAD *Head)
{
    if (QN_ListEmpty(List))
        return;
    QN_LIST_HEAD *first = List->next;
    QN_LIST_HEAD *last = List->prev;
    QN_LIST_HEAD *at = Head->next;
    first->prev = Head;
    Head->next = first;
    last->next = at;
    at->prev = last;
}

static inline void QN_ListSpliceTail(QN_LIST_HEAD *List, QN_LIST_HEAD *Head)
{
    if (QN_ListEmpty(List))
        return;
    QN_LIST_HEAD *first = List->next;
    QN_LIST_HEAD *last = List->prev;
    QN_LIST_HEAD *at = Head->prev;
    first->prev = at;
    at->next = first;
    last->next = Head;
    Head->prev = last;
}

static inline void QN_InitHlistHead(QN_HLIST_HEAD *Head)
{
    Head->next = nullptr;
}

static inline void QN_InitHlistNode(QN_HLIST_NODE *Node)
{
    Node->next = nullptr;
    Node->prev = nullptr;
}

static inline BOOL QN_HlistEmpty(const QN_HLIST_HEAD *Head)
{
    return Head->next == nullptr;
}

static inline BOOL QN_HlistUnhashed(const QN_HLIST_NODE *Node)
{
    return Node->prev == nullptr;
}

// A node's prev points to the previous node or to the head. Both begin with the `next` link,
// which is written through a pointer to that link itself: writing it as a node's member when
// it is the head's would break the compiler's type-based aliasing rules.
static inline QN_HLIST_NODE **_QN_HlistNextLink(QN_HLIST_NODE *NodeOrHead)
{
    return reinterpret_cast<QN_HLIST_NODE **>(NodeOrHead);
}

static inline void QN_HlistAddHead(QN_HLIST_NODE *Node, QN_HLIST_HEAD *Head)
{
    QN_HLIST_NODE *first = Head->next;
    if (first != nullptr)
        first->prev = Node;
    Node->next = first;
    Node->prev = reinterpret_cast<QN_HLIST_NODE *>(Head);
    Head->next = Node;
}

static inline void QN_HlistDel(QN_HLIST_NODE *Node)
{
    if (Node->next != nullptr)
        Node->next->prev = Node->prev;
    *_QN_HlistNextLink(Node->prev) = Node->next;
}

static inline void QN_HlistDelInit(QN_HLIST_NODE *Node)
{
    if (QN_HlistUnhashed(Node))
        return;
    QN_HlistDel(Node);
    QN_InitHlistNode(Node);
}

#endif
