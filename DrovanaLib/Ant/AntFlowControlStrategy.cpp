/*
 * Gives the strategies access to the engine's send and receive windows, which are fetched anew on
 * each call because either may not exist yet. Without a window, reads return 0 or a default
 * sequence number and changes are dropped, so callers need no null checks.
 */
#include "Ant/AntFlowControlStrategy.h"

#include "Ant/AntReceiveWindow.h"
#include "Ant/AntSendWindow.h"

unsigned short IAntFlowControlStrategy::getCWnd() const {
  const CAntSendWindow* window = m_engine.getSendWindow();
  // The result is 16 bits wide, so it matches the window only up to 65535.
  return window ? static_cast<unsigned short>(window->getCWnd()) : 0;
}

unsigned short IAntFlowControlStrategy::getNumUnAcked() const {
  const CAntSendWindow* window = m_engine.getSendWindow();
  return window ? static_cast<unsigned short>(window->getNumUnAcked()) : 0;
}

// A value set before the send window exists is not remembered and has to be set again later.
void IAntFlowControlStrategy::setCWnd(int n) {
  if (CAntSendWindow* window = m_engine.getSendWindow()) window->setCWnd(n);
}

void IAntFlowControlStrategy::incCWnd(int n) {
  if (CAntSendWindow* window = m_engine.getSendWindow()) window->incCWnd(n);
}

void IAntFlowControlStrategy::decCWnd(int n) {
  if (CAntSendWindow* window = m_engine.getSendWindow()) window->decCWnd(n);
}

void IAntFlowControlStrategy::scaleCWnd(float factor) {
  if (CAntSendWindow* window = m_engine.getSendWindow()) window->scaleCWnd(factor);
}

int IAntFlowControlStrategy::getNumInFlight() const {
  const CAntSendWindow* window = m_engine.getSendWindow();
  return window ? window->getNumInFlight() : 0;
}

TAntSeqNo IAntFlowControlStrategy::getLargestSeqSent() const {
  const CAntSendWindow* window = m_engine.getSendWindow();
  // A default number looks like any other, so callers cannot tell from it that the window is
  // absent.
  return window ? window->getLargestSeqNumSent() : TAntSeqNo();
}

TAntSeqNo IAntFlowControlStrategy::getSndUna() const {
  const CAntSendWindow* window = m_engine.getSendWindow();
  return window ? window->getFirstSeq() : TAntSeqNo();
}

TAntSeqNo IAntFlowControlStrategy::getNextRecvSeq() const {
  const CAntReceiveWindow* window = m_engine.getReceiveWindow();
  return window ? window->getFirstSeqNum() : TAntSeqNo();
}
