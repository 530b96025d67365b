/** The application's mark: a 32 px picture, decorative (the product name beside it is the heading). */
export function Logo() {
  return (
    <svg className="titlebar-logo shrink-0" width="32" height="32" viewBox="0 0 32 32" aria-hidden focusable="false">
      <rect width="32" height="32" rx="8" fill="var(--primary)" />
      <circle cx="11" cy="16" r="5" fill="none" stroke="var(--primary-foreground)" strokeWidth="2.5" />
      <circle cx="21" cy="16" r="5" fill="none" stroke="var(--primary-foreground)" strokeWidth="2.5" />
    </svg>
  );
}
